// `crambler folders add|remove PATH...`: tells the helper to watch folders or
// to stop watching them. A folder to add must exist; it is sent in canonical
// form. A folder to remove may be gone already. Nothing is sent when one
// path is refused. Adding starts the helper when it is not running, so that
// the folder is not lost. `crambler folders list` shows the watched folders.
// A folder is mounted by a view while it is watched, unless it was added
// with --no-view: that choice goes into the shared settings file (the
// helper reads it there) before the helper hears of the folder.

#include <sys/stat.h>

#include <QStringList>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "CRDefaultsController.h"
#include "CRHelperUtil.h"
#include "CRHistoryContext.h"
#include "CRMessageNames.h"
#include "CRUtil.h"
#include "HelperConnection.h"
#include "TerminalText.h"
#include "ViewSharing.h"
#include "CommandRegistry.h"
#include "SettingsMessages.h"
#include "StringAdditions.h"

namespace {

const char* kUsage = "folders add [--no-view] PATH... | folders remove PATH... | folders list";

int listFolders()
{
    CRHelperUtil::setReadOnly(true);
    CRHistoryContext* context = CRHelperUtil::managedObjectContext();
    if (!context) {
        std::fprintf(stderr, "crambler: the history database %s cannot be read: %s\n",
                     TerminalText::escaped(CRHelperUtil::databasePath()).c_str(),
                     TerminalText::escaped(CRHelperUtil::lastStoreError().description).c_str());
        return kExitFailure;
    }
    CRError error;
    const auto entries = context->executeFetchRequest(CRHistoryFetchRequest(), &error);
    if (!error.description.empty()) {
        std::fprintf(stderr, "crambler: %s\n", TerminalText::escaped(error.description).c_str());
        return kExitFailure;
    }
    CRDefaultsController& settings = CRDefaultsController::sharedDefaultsController();
    settings.reload();
    bool any = false;
    for (const auto& entry : entries) {
        if (!entry->enabled()) {
            continue;
        }
        any = true;
        std::printf("%s  %u%% done, %s saved%s\n", TerminalText::escaped(entry->folder()).c_str(), entry->status(),
                    CRUtil::getPrettySize(entry->savings()).c_str(),
                    settings.folderHasNoView(entry->folder()) ? ", no view" : "");
    }
    if (!any) {
        std::printf("No folders are watched.\n");
    }
    return kExitSuccess;
}

int runFolders(const std::vector<std::string>& arguments)
{
    if (arguments.size() == 1 && arguments[0] == "list") {
        return listFolders();
    }
    if (arguments.size() < 2 || (arguments[0] != "add" && arguments[0] != "remove")) {
        std::fprintf(stderr, "usage: crambler %s\n", kUsage);
        return kExitUsage;
    }
    const bool adding = arguments[0] == "add";
    size_t first = 1;
    const bool noView = adding && arguments[1] == "--no-view";
    if (noView) {
        ++first;
    }
    if (first >= arguments.size()) {
        std::fprintf(stderr, "usage: crambler %s\n", kUsage);
        return kExitUsage;
    }
    QStringList folders;
    bool refused = false;
    for (size_t i = first; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        struct stat st {};
        if (!adding && !argument.empty() && ::stat(argument.c_str(), &st) != 0 && errno == ENOENT) {
            // Gone already: still the helper's to forget.
            const QString folder = QString::fromStdString(absolutePathFromArgument(argument));
            if (!folders.contains(folder)) {
                folders.append(folder);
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
        const QString folder = QString::fromStdString(absolutePathFromArgument(argument));
        if (!folders.contains(folder)) {
            folders.append(folder);
        }
    }
    if (refused) {
        std::fprintf(stderr, "crambler: nothing was sent\n");
        return kExitFailure;
    }
    // Written before the helper hears of the folders, so that it never
    // mounts a folder meant to stay without a view.
    CRDefaultsController& settings = CRDefaultsController::sharedDefaultsController();
    settings.reload();
    for (const QString& folder : folders) {
        CRError error;
        if (!settings.setFolderHasNoView(folder.toStdString(), adding && noView, &error)) {
            std::fprintf(stderr, "crambler: the settings file %s cannot be written: %s\n",
                         TerminalText::escaped(settings.defaultsFileName()).c_str(),
                         TerminalText::escaped(error.description).c_str());
            return kExitFailure;
        }
    }
    const QVariantMap payload{
        {CRMessageNames::kFoldersToAddKey, adding ? folders : QStringList()},
        {CRMessageNames::kFoldersToRemoveKey, adding ? QStringList() : folders},
    };
    if (adding && helperIsRunning() == false) {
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
    // The helper keeps its folders itself: nothing is saved here.
    return exitStatusOf(sendSettingsMessage(CRMessageNames::kFolders, payload), false);
}

const bool registered = CommandRegistry::add({"folders", kUsage, "tell the helper to watch folders or to stop watching them", runFolders});

}  // namespace
