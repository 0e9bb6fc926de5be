// `crambler folders add|remove PATH...`: tells the helper to watch folders or
// to stop watching them. A folder to add must exist and be one the helper
// can work in (CRFolderCheck: user attributes kept, writable, not read-only,
// a local disk a view can mount over, not inside a watched folder); it is
// sent in canonical form. A folder to remove must be watched; it may be gone
// already. Nothing is sent when one path is refused. Adding and removing
// start the helper when it is not running, so that the change is not lost.
// `crambler folders list` shows the watched folders.
// A folder is mounted by a view while it is watched, unless it was added
// with --no-view: that choice goes into the shared settings file (the
// helper reads it there) before the helper hears of the folder.
// A removed folder gets its files back: it is written to the helper's list
// of folders to expand before the helper hears of it (so a helper that is
// not running expands it when it starts), unless --keep-compressed.

#include <sys/stat.h>

#include <QStringList>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

#include "BVVolume.h"
#include "CRDefaultsController.h"
#include "CRFolderCheck.h"
#include "CRHelperUtil.h"
#include "CRHistoryContext.h"
#include "CRMessageNames.h"
#include "CRPendingExpansions.h"
#include "HelperConnection.h"
#include "TerminalText.h"
#include "ViewSharing.h"
#include "CommandRegistry.h"
#include "SettingsMessages.h"
#include "StringAdditions.h"
#include "SizeText.h"

namespace {

const char* kUsage = "folders add [--no-view] PATH... | folders remove [--keep-compressed] PATH... | folders list "
                     "[--paths]";

// The history's entries, read only; false (said) when it cannot be read.
bool readEntries(std::vector<std::shared_ptr<CRHistoryEntry>>& entries)
{
    CRHelperUtil::setReadOnly(true);
    CRHistoryContext* context = CRHelperUtil::managedObjectContext();
    if (!context) {
        std::fprintf(stderr, "crambler: the history database %s cannot be read: %s\n",
                     TerminalText::escaped(CRHelperUtil::databasePath()).c_str(),
                     TerminalText::escaped(CRHelperUtil::lastStoreError().description).c_str());
        return false;
    }
    CRError error;
    entries = context->executeFetchRequest(CRHistoryFetchRequest(), &error);
    if (!error.description.empty()) {
        std::fprintf(stderr, "crambler: %s\n", TerminalText::escaped(error.description).c_str());
        return false;
    }
    return true;
}

std::vector<std::string> watchedFolders(const std::vector<std::shared_ptr<CRHistoryEntry>>& entries)
{
    const auto expanding = CRPendingExpansions::folders();
    std::vector<std::string> folders;
    for (const auto& entry : entries) {
        if (entry->enabled() && std::find(expanding.begin(), expanding.end(), entry->folder()) == expanding.end()) {
            folders.push_back(entry->folder());
        }
    }
    return folders;
}

int listFolders(bool pathsOnly)
{
    std::vector<std::shared_ptr<CRHistoryEntry>> entries;
    if (!readEntries(entries)) {
        return kExitFailure;
    }
    const auto watched = watchedFolders(entries);
    const auto expanding = CRPendingExpansions::folders();
    if (pathsOnly) {
        // Every folder whose files may be compressed, one a line.
        std::set<std::string> printed;
        for (const auto& folder : watched) {
            if (printed.insert(folder).second) {
                std::printf("%s\n", folder.c_str());
            }
        }
        for (const auto& folder : expanding) {
            if (printed.insert(folder).second) {
                std::printf("%s\n", folder.c_str());
            }
        }
        return kExitSuccess;
    }
    CRDefaultsController& settings = CRDefaultsController::sharedDefaultsController();
    settings.reload();
    for (const auto& entry : entries) {
        if (std::find(watched.begin(), watched.end(), entry->folder()) == watched.end()) {
            continue;
        }
        std::printf("%s  %u%% done, %s saved%s\n", TerminalText::escaped(entry->folder()).c_str(), entry->status(),
                    SizeText::human(entry->savings()).c_str(),
                    settings.folderHasNoView(entry->folder()) ? ", no view" : "");
    }
    for (const auto& folder : expanding) {
        std::printf("%s  no longer watched: its files are being expanded\n", TerminalText::escaped(folder).c_str());
    }
    if (watched.empty() && expanding.empty()) {
        std::printf("No folders are watched.\n");
    }
    return kExitSuccess;
}

bool encloses(const std::string& folder, const std::string& path)
{
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
           (folder == "/" || path[folder.size()] == '/');
}

// Why a folder cannot be added, or nothing.
std::string reasonAgainstAdding(const std::string& folder, bool withView, const std::vector<std::string>& watched)
{
    if (std::string reason = CRFolderCheck::reasonAgainst(folder, withView); !reason.empty()) {
        return reason;
    }
    for (const std::string& other : watched) {
        if (encloses(other, folder) && BVVolume::areInSameVolumePath(folder, other)) {
            return "it lies inside the watched folder " + other + ", whose files are watched with it already";
        }
    }
    return {};
}

int runFolders(const std::vector<std::string>& arguments)
{
    if (!arguments.empty() && arguments[0] == "list" &&
        (arguments.size() == 1 || (arguments.size() == 2 && arguments[1] == "--paths"))) {
        return listFolders(arguments.size() == 2);
    }
    if (arguments.size() < 2 || (arguments[0] != "add" && arguments[0] != "remove")) {
        std::fprintf(stderr, "usage: crambler %s\n", kUsage);
        return kExitUsage;
    }
    const bool adding = arguments[0] == "add";
    size_t first = 1;
    const bool noView = adding && arguments[1] == "--no-view";
    const bool keepCompressed = !adding && arguments[1] == "--keep-compressed";
    if (noView || keepCompressed) {
        ++first;
    }
    if (first < arguments.size() && arguments[first] == "--") {
        ++first;
    } else {
        // An option it does not take is no folder's name (./-x names one).
        for (size_t i = first; i < arguments.size(); ++i) {
            if (arguments[i].size() > 1 && arguments[i][0] == '-') {
                std::fprintf(stderr, "crambler folders: unknown option %s\nusage: crambler %s\n",
                             TerminalText::escaped(arguments[i]).c_str(), kUsage);
                return kExitUsage;
            }
        }
    }
    if (first >= arguments.size()) {
        std::fprintf(stderr, "usage: crambler %s\n", kUsage);
        return kExitUsage;
    }
    std::vector<std::shared_ptr<CRHistoryEntry>> entries;
    if (!readEntries(entries)) {
        std::fprintf(stderr, "crambler: nothing was sent\n");
        return kExitFailure;
    }
    const auto watched = watchedFolders(entries);
    const auto expanding = CRPendingExpansions::folders();
    auto listed = [](const std::vector<std::string>& folders, const std::string& folder) {
        return std::find(folders.begin(), folders.end(), folder) != folders.end();
    };
    QStringList folders;
    bool refused = false;
    for (size_t i = first; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        struct stat st {};
        if (!adding && !argument.empty()) {
            // Gone already or not: still the helper's to forget, if it
            // watches it.
            const std::string folder = absolutePathFromArgument(argument);
            if (!listed(watched, folder) && !listed(expanding, folder)) {
                std::fprintf(stderr, "crambler: %s: not a watched folder (`crambler folders list` shows them)\n",
                             argument.c_str());
                refused = true;
            } else if (!folders.contains(QString::fromStdString(folder))) {
                folders.append(QString::fromStdString(folder));
            }
            continue;
        }
        if (argument.empty() || ::stat(argument.c_str(), &st) != 0) {
            std::fprintf(stderr, "crambler: %s: %s\n", argument.c_str(),
                         argument.empty() ? "empty path" : std::strerror(errno));
            refused = true;
            continue;
        }
        if (!S_ISDIR(st.st_mode)) {
            std::fprintf(stderr, "crambler: %s: not a folder\n", argument.c_str());
            refused = true;
            continue;
        }
        const std::string folder = absolutePathFromArgument(argument);
        if (const std::string reason = reasonAgainstAdding(folder, !noView, watched); !reason.empty()) {
            std::fprintf(stderr, "crambler: %s: %s\n", argument.c_str(), reason.c_str());
            refused = true;
            continue;
        }
        if (!folders.contains(QString::fromStdString(folder))) {
            folders.append(QString::fromStdString(folder));
        }
    }
    if (refused) {
        std::fprintf(stderr, "crambler: nothing was sent\n");
        return kExitFailure;
    }
    CRDefaultsController& settings = CRDefaultsController::sharedDefaultsController();
    settings.reload();
    for (const QString& folder : folders) {
        CRError error;
        // Written before the helper hears of the folders, so that it never
        // mounts a folder meant to stay without a view; a removed folder
        // keeps its choice while its files are expanded.
        bool saved = !adding || settings.setFolderHasNoView(folder.toStdString(), noView, &error);
        const char* file = "the settings file";
        std::string path = settings.defaultsFileName();
        if (saved && !adding) {
            // A removed folder is to be expanded even if no helper hears of
            // it now; added again, it is not.
            saved = keepCompressed ? CRPendingExpansions::remove(folder.toStdString(), &error)
                                   : CRPendingExpansions::add(folder.toStdString(), &error);
            file = "the list of folders to expand";
            path = CRPendingExpansions::listPath();
        } else if (saved) {
            saved = CRPendingExpansions::remove(folder.toStdString(), &error);
            file = "the list of folders to expand";
            path = CRPendingExpansions::listPath();
        }
        if (!saved) {
            std::fprintf(stderr, "crambler: %s %s cannot be written: %s\n", file, TerminalText::escaped(path).c_str(),
                         TerminalText::escaped(error.description).c_str());
            return kExitFailure;
        }
    }
    for (const QString& folder : folders) {
        if (keepCompressed) {
            std::fprintf(stderr,
                         "crambler: warning: the compressed files of %s stay compressed: without the helper's view "
                         "they read as their contents only through `crambler mount` or `crambler cat`\n",
                         TerminalText::escaped(folder.toStdString()).c_str());
        } else if (!adding) {
            std::fprintf(stderr,
                         "crambler: the helper expands the files of %s (its view, if it has one, stays until the "
                         "last is plain); `crambler status` shows how far it is\n",
                         TerminalText::escaped(folder.toStdString()).c_str());
        }
    }
    QVariantMap payload{
        {CRMessageNames::kFoldersToAddKey, adding ? folders : QStringList()},
        {CRMessageNames::kFoldersToRemoveKey, adding ? QStringList() : folders},
    };
    if (keepCompressed) {
        payload.insert(CRMessageNames::kKeepCompressedKey, true);
    }
    if (helperIsRunning() == false) {
        std::string error;
        bool started = false;
        if (ensureHelperRunning(&error, &started) && started) {
            std::fprintf(stderr, "crambler: the helper was not running; it was started\n");
        } else if (!error.empty() && error != "no D-Bus session bus") {
            std::fprintf(stderr, "crambler: cannot start the helper: %s\n", error.c_str());
        }
    }
    if (adding && !noView && !ViewSharing::othersAllowed()) {
        for (const QString& folder : folders) {
            std::fprintf(stderr, "crambler: %s\n",
                         TerminalText::escaped(ViewSharing::othersLockedOutNote(folder.toStdString())).c_str());
        }
    }
    // The helper keeps its folders itself; only a removal to expand is kept
    // here too, for the helper's next start.
    const bool savedSomething = !adding && !keepCompressed;
    const Delivery delivery = sendSettingsMessage(
        CRMessageNames::kFolders, payload,
        savedSomething ? "the folders to expand are recorded" : std::string());
    return exitStatusOf(delivery, savedSomething);
}

const bool registered = CommandRegistry::add({"folders", kUsage, "tell the helper to watch folders or to stop watching them", runFolders});

}  // namespace
