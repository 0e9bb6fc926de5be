/*
 * Turns lists of folders to add and remove, savings, progress and finished sweeps into changes of
 * the history entries, and passes the new folder list on to the views and the watcher. Reports of
 * savings, progress and sweeps are run on the main thread, because the context behind them has no
 * lock. Savings are booked for each file and for the folder, and the folder's figure is changed in
 * one place, changeSavingsForFolder_main. Changes only schedule a save. The list of watched paths
 * is cached and has to be dropped when the enabled folders change.
 */
#include "CRHistoryProcessor.h"

#include <sys/stat.h>

#include <QStringList>

#include <algorithm>
#include <map>

#include "CRDefaultsController.h"
#include "CRFolderFigures.h"
#include "CRError.h"
#include "CRFolderCheck.h"
#include "CRFolderExpander.h"
#include "CRHelperUtil.h"
#include "CRHistoryContext.h"
#include "CRHistoryEntry.h"
#include "CRHistoryModel.h"
#include "CRMainThread.h"
#include "CRMessageNames.h"
#include "CRNotificationBridge.h"
#include "CRPendingExpansions.h"
#include "CRPathWatcher.h"
#include "CRRealFolderMap.h"
#include "CRViewSupervisor.h"
#include "BVVolume.h"
#include "DistributedNotificationCenter.h"
#include "HFSFileLayer.h"
#include "StringAdditions.h"
#include "SystemLog.h"
#include "ZRAlias.h"

namespace {

// Watching and compression hand real paths in; the history keeps own ones.
std::string own(const std::string& path) { return CRRealFolderMap::shared().ownPathFor(path); }

// A leading "/" is a component of its own, then one per name.
std::vector<std::string> pathComponents(const std::string& path)
{
    // Empty names are skipped, so "/a//b/" gives "/", "a", "b" and compares equal to "/a/b".
    std::vector<std::string> components;
    size_t start = 0;
    if (!path.empty() && path[0] == '/') {
        components.emplace_back("/");
        start = 1;
    }
    while (start < path.size()) {
        const size_t slash = std::min(path.find('/', start), path.size());
        if (slash > start) {
            components.push_back(path.substr(start, slash - start));
        }
        start = slash + 1;
    }
    return components;
}

std::vector<std::string> stringsOf(const QVariant& value)
{
    std::vector<std::string> strings;
    for (const QString& text : value.toStringList()) {
        strings.push_back(text.toStdString());
    }
    return strings;
}

// Looks at the name itself without following a link, so a link whose target is gone still exists.
bool exists(const std::string& path)
{
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

}  // namespace

CRHistoryProcessor& CRHistoryProcessor::sharedHistoryProcessor()
{
    // Never deleted, so the delayed save, which captures this, cannot outlive the object.
    static CRHistoryProcessor* processor = new CRHistoryProcessor;
    return *processor;
}

CRHistoryProcessor::CRHistoryProcessor()
{
    savingsNotice_ = [](uint64_t increase, uint64_t total) {
        CRNotificationBridge::sharedNotificationBridge().notifySavingsIncreasedBy(increase, total);
    };
    // Sets the total from the stored entries before the first change arrives. Starting from 0, the
    // first small saving would be announced as if the whole history had just been gained.
    refreshTotalSavings();
}

void CRHistoryProcessor::setSavingsNoticeForTesting(SavingsNotice notice) { savingsNotice_ = std::move(notice); }

CRHistoryContext* CRHistoryProcessor::context() { return CRHelperUtil::managedObjectContext(); }

std::vector<std::shared_ptr<CRHistoryEntry>> CRHistoryProcessor::fetch(const char* templateName,
                                                                       const std::string& path)
{
    // No context, an unknown template and a failed read all give an empty list, so callers cannot
    // tell them from "no such folder".
    CRHistoryContext* ctx = context();
    if (!ctx) {
        return {};
    }
    // "allEntries" is the plain request on "History", not a template.
    const auto request = std::string(templateName) == "allEntries"
                             ? std::optional<CRHistoryFetchRequest>(CRHistoryFetchRequest())
                             : CRHistoryModel::shared().fetchRequestFromTemplate(
                                   templateName, {{CRHistoryModel::kPathVariable, path}});
    if (!request) {
        return {};
    }
    return ctx->executeFetchRequest(*request);
}

// ---- Folders -----------------------------------------------------------------

void CRHistoryProcessor::foldersChanged(const QVariantMap& userInfo)
{
    const bool keepCompressed = userInfo.value(CRMessageNames::kKeepCompressedKey).toBool();
    // Removals come before additions: a folder that leaves in the same message must no longer be
    // enabled when shouldAllowFolder compares the new ones with the watched ones.
    for (const std::string& path : stringsOf(userInfo.value(CRMessageNames::kFoldersToRemoveKey))) {
        const auto found = fetch("historyForFolder", path);
        const bool wasWatched = !found.empty() && found.front()->enabled();
        if (!found.empty()) {
            found.front()->setEnabled(false);
            // The entry stays with its savings and is only disabled. Sweep date and progress are
            // cleared, so a folder added again later counts as never swept.
            found.front()->setLastSweep(std::nullopt);
            found.front()->setStatus(0);
        }
        // A folder that leaves gets its files back, unless asked not to.
        CRError error;
        // The result is also true when there is nothing to record: a folder that was not being
        // watched is not listed for expansion and logs no failure.
        const bool listed = keepCompressed ? CRPendingExpansions::remove(path, &error)
                                           : !wasWatched || CRPendingExpansions::add(path, &error);
        if (!listed) {
            CRLog("*** Could not record that %s is to be expanded: %s", path.c_str(), error.description.c_str());
        }
    }
    CRDefaultsController& settings = CRDefaultsController::sharedDefaultsController();
    settings.reload();
    for (const std::string& path : stringsOf(userInfo.value(CRMessageNames::kFoldersToAddKey))) {
        const auto found = fetch("historyForFolder", path);
        if (const std::string reason = CRFolderCheck::reasonAgainst(path, !settings.folderHasNoView(path));
            !reason.empty()) {
            CRLog("Not watching %s: %s", path.c_str(), reason.c_str());
            continue;
        }
        if (!shouldAllowFolder(path)) {
            CRLog("Not watching %s: it lies inside a watched folder", path.c_str());
            continue;
        }
        // Watched again: its files are compressed, not expanded.
        CRPendingExpansions::remove(path);
        // A folder known from before gets its old record back, savings included, instead of a
        // second one for the same path.
        if (!found.empty()) {
            found.front()->setEnabled(true);
        } else if (CRHistoryContext* ctx = context()) {
            auto entry = ctx->insertNewEntry();
            const auto alias = ZRAlias::aliasWithPath(path);
            entry->setFolderAlias(alias ? alias->aliasData() : std::vector<uint8_t>());
            entry->setFolder(path);
        }
    }
    // Drops the cached paths only after all entries are settled, including those shouldAllowFolder
    // has disabled; the calls to folders() below then build the list anew.
    enabledFoldersChanged();
    CRFolderExpander::shared().pendingFoldersChanged();
    // Views follow the list: the new folders are mounted (and their real
    // folders known) before they are watched, removed ones lose their view
    // once their files are plain again.
    CRViewSupervisor::shared().superviseFolders(folders().value_or(std::vector<std::string>()));
    if (CRDefaultsController::sharedDefaultsController().helperActive()) {
        CRPathWatcher::sharedWatcher().setWatchPaths(folders());
    }
    notifyHistoryChanged();
}

// More than a question: watched folders inside the new one are disabled on the way, since the new
// folder covers them. With "/a/b" watched, adding "/a" compares "/", "a" with the start of "/",
// "a", "b", and "/a/b" is switched off. The volume has to match as well, so a folder on another
// volume mounted below the new one stays watched.
bool CRHistoryProcessor::shouldAllowFolder(const std::string& path)
{
    const auto newComponents = pathComponents(path);
    for (const auto& entry : fetch("historyForEnabledFolders")) {
        const std::string folder = entry->folder();
        const auto components = pathComponents(folder);
        // Equal paths pass this test too: a folder that is already watched is disabled here and
        // enabled again by foldersChanged.
        if (components.size() >= newComponents.size() &&
            std::equal(newComponents.begin(), newComponents.end(), components.begin()) &&
            BVVolume::areInSameVolumePath(path, folder)) {
            entry->setEnabled(false);  // the new folder encloses it
        }
        // Name by name: "/x/Doc" does not hold "/x/Doc-archive/2023".
        if (components.size() < newComponents.size() &&
            std::equal(components.begin(), components.end(), newComponents.begin()) &&
            BVVolume::areInSameVolumePath(path, folder)) {
            return false;  // an enabled folder encloses the new one
        }
    }
    return true;
}

std::vector<std::vector<uint8_t>> CRHistoryProcessor::folderAliases()
{
    std::vector<std::vector<uint8_t>> aliases;
    for (const auto& entry : fetch("historyForEnabledFolders")) {
        aliases.push_back(entry->folderAlias());
    }
    return aliases;
}

std::optional<std::vector<std::string>> CRHistoryProcessor::folders()
{
    const auto aliases = folderAliases();
    // With no folder enabled the answer is nothing rather than an empty list, and the cache is
    // left unset; enabledFolderPathForPath deals with that case.
    if (aliases.empty()) {
        return std::nullopt;
    }
    std::vector<std::string> paths;
    for (const auto& data : aliases) {
        const auto alias = ZRAlias::aliasWithData(data);
        const std::string full = alias ? alias->fullPath() : std::string();
        if (!full.empty()) {
            paths.push_back(stringByCanonicalizingPath(full));
            continue;
        }
        // The alias does not lead to a folder at present, so the path recorded in it stands in and
        // the folder stays on the list. An alias that yields neither path adds nothing, so the
        // list can be shorter than the number of enabled entries.
        if (const auto info = alias ? alias->aliasInfo() : std::nullopt) {
            if (const auto found = info->find("pathString"); found != info->end()) {
                if (const auto* recorded = std::get_if<std::string>(&found->second); recorded && !recorded->empty()) {
                    paths.push_back(*recorded);
                }
            }
        }
    }
    cachedFolders_ = paths;
    return paths;
}

std::vector<std::shared_ptr<CRHistoryEntry>> CRHistoryProcessor::allFolderEntries()
{
    return fetch("allEntries");
}

// Brings path and alias of every entry, disabled ones too, back into line. When the alias
// resolves, it wins and the path follows it, as after a rename. When it does not, but something
// exists at its recorded path, a new alias is made from that path. Lookups compare the stored path
// exactly, while folders() takes its paths from the aliases, so the two have to agree for savings
// and progress to reach their entry.
void CRHistoryProcessor::resolveAliases()
{
    for (const auto& entry : allFolderEntries()) {
        const auto alias = ZRAlias::aliasWithData(entry->folderAlias());
        const std::string full = alias ? alias->fullPath() : std::string();
        const std::string resolved = full.empty() ? std::string() : stringByCanonicalizingPath(full);
        if (!resolved.empty()) {
            // Setting the same path would still mark the entry as changed and have it written at
            // the next save.
            if (resolved != entry->folder()) {
                entry->setFolder(resolved);
            }
            continue;
        }
        const auto info = alias ? alias->aliasInfo() : std::nullopt;
        const auto found = info ? info->find("pathString") : ZRAlias::Info::const_iterator();
        const auto* recorded = info && found != info->end() ? std::get_if<std::string>(&found->second) : nullptr;
        // Neither way leads to a folder now; the entry keeps what it has, so a later call can
        // still resolve it.
        if (!recorded || recorded->empty() || !exists(*recorded)) {
            continue;
        }
        const auto fresh = ZRAlias::aliasWithPath(*recorded);
        entry->setFolderAlias(fresh ? fresh->aliasData() : std::vector<uint8_t>());
        entry->setFolder(*recorded);
    }
    enabledFoldersChanged();
    notifyHistoryChanged();
}

// Both paths are ignored: one moved folder can change several entries, so all of them are resolved
// again.
void CRHistoryProcessor::watchedFolderAtPath(const std::string&, const std::string&) { resolveAliases(); }

void CRHistoryProcessor::enabledFoldersChanged() { cachedFolders_.reset(); }

std::shared_ptr<CRHistoryEntry> CRHistoryProcessor::enabledFolderHistoryForFolderPath(const std::string& folder)
{
    CRHistoryContext* ctx = context();
    const auto request = CRHistoryModel::shared().fetchRequestFromTemplate(
        "historyForEnabledFolder", {{CRHistoryModel::kPathVariable, own(folder)}});
    // The path was turned into its own form above, so callers may pass either the real or the own
    // path of a folder.
    if (!ctx || !request) {
        return nullptr;
    }
    CRError error;
    const auto found = ctx->executeFetchRequest(*request, &error);
    // An empty result without an error just means that the folder is not watched, and is not
    // logged.
    if (found.empty() && !error.description.empty()) {
        CRLog("*** Could not read the history of %s: %s", folder.c_str(), error.description.c_str());
    }
    return found.empty() ? nullptr : found.front();
}

std::string CRHistoryProcessor::enabledFolderPathForPath(const std::string& path)
{
    // With nothing watched, folders() leaves the cache unset; the empty list stored then keeps
    // later calls from reading the history again for each path. The result is empty when no
    // watched folder holds the path.
    if (!cachedFolders_) {
        folders();
        if (!cachedFolders_) {
            cachedFolders_.emplace();
        }
    }
    return CRPathWatcher::folderHoldingPath(*cachedFolders_, own(path));
}

// ---- Savings -------------------------------------------------------------------

void CRHistoryProcessor::addSavings(uint64_t bytes, const std::string& forPath)
{
    if (bytes == 0) {
        return;
    }
    // The lambda captures by reference, which holds only because the call waits until it has run.
    CRMainThread::runAndWait([&] { addSavingsForPath_main(bytes, forPath); });
}

void CRHistoryProcessor::addSavingsForPath_main(uint64_t bytes, const std::string& path)
{
    if (bytes == 0) {
        return;
    }
    const std::string folder = enabledFolderPathForPath(path);
    CRHistoryContext* ctx = context();
    if (folder.empty() || !ctx) {
        return;
    }
    // What the file saves now replaces what it saved before: a file
    // compressed again after each change counts once.
    const std::string file = own(path);
    // The old figure has to be read before the new one is recorded, since fileSaving already
    // answers with unsaved changes. A file that saved 400 and now saves 250 takes a folder from
    // 1000 to 1000 - 400 + 250 = 850.
    const uint64_t before = ctx->fileSaving(file);
    ctx->setFileSaving(file, folder, bytes);
    changeSavingsForFolder_main(before, bytes, folder);
}

void CRHistoryProcessor::addSavingsForFolder(uint64_t bytes, const std::string& folder)
{
    if (bytes == 0) {
        return;
    }
    CRMainThread::runAndWait([&] { addSavingsForFolder_main(bytes, folder); });
}

void CRHistoryProcessor::addSavingsForFolder_main(uint64_t bytes, const std::string& folder)
{
    if (bytes == 0) {
        return;
    }
    // No file record stands behind this amount, so a sweep that hands over its compressed files
    // replaces it with the sum of what those files save.
    changeSavingsForFolder_main(0, bytes, folder);
}

void CRHistoryProcessor::changeSavingsForFolder_main(uint64_t removed, uint64_t added, const std::string& folder)
{
    const auto entry = enabledFolderHistoryForFolderPath(folder);
    if (!entry || removed == added) {
        return;
    }
    // The figures are unsigned, so no more is taken away than the folder has: with 300 on the
    // entry, 500 removed and 200 added, the result is 300 - 300 + 200 = 200 and not a huge wrapped
    // number.
    entry->setSavings(entry->savings() - std::min(removed, entry->savings()) + added);
    // Has to be read before refreshTotalSavings overwrites it, as the notice depends on both
    // totals.
    const uint64_t before = totalSavings_;
    notifyHistoryChanged();
    refreshTotalSavings();
    const uint64_t after = totalSavings_;
    // Only a gain is announced; savings also shrink now (files gone).
    if (after > before && after >= kSavingsNoticeStep && after / kSavingsNoticeStep != before / kSavingsNoticeStep) {
        // Counts whole steps crossed, not the exact growth. With a step of 100, going from 250 to
        // 520 announces (5 - 2) * 100 = 300, and going from 510 to 590 announces nothing.
        const uint64_t increase = (after / kSavingsNoticeStep - before / kSavingsNoticeStep) * kSavingsNoticeStep;
        if (savingsNotice_) {
            savingsNotice_(increase, after);
        }
    }
}

// Adds up disabled entries as well, so removing a folder from the watched ones does not lower the
// total.
void CRHistoryProcessor::refreshTotalSavings()
{
    uint64_t total = 0;
    for (const auto& entry : allFolderEntries()) {
        total += entry->savings();
    }
    totalSavings_ = total;
    emit totalSavingsChanged();
}

// ---- Progress and sweeps -------------------------------------------------------

void CRHistoryProcessor::setProgressForFolder(uint32_t percent, const std::string& folder)
{
    CRMainThread::runAndWait([&] { setProgressForFolder_main(percent, folder); });
}

void CRHistoryProcessor::setProgressForFolder_main(uint32_t percent, const std::string& folder)
{
    // A folder that is not watched, or no longer is, has no enabled entry, and its late progress
    // is dropped.
    if (const auto entry = enabledFolderHistoryForFolderPath(folder)) {
        entry->setStatus(percent);
        notifyHistoryChanged();
    }
}

void CRHistoryProcessor::setProgressForPath(uint32_t percent, const std::string& path)
{
    // Finding the folder and setting its progress happen in one visit to the main thread, so no
    // change of the folder list made there can fall between them.
    CRMainThread::runAndWait([&] {
        const std::string folder = enabledFolderPathForPath(path);
        if (!folder.empty()) {
            setProgressForFolder_main(percent, folder);
        }
    });
}

void CRHistoryProcessor::resetProgressForFolder(const std::string& folder)
{
    CRMainThread::runAndWait([&] {
        // Only a finished figure goes back to 0; a folder at 40 percent keeps its progress.
        if (const auto entry = enabledFolderHistoryForFolderPath(folder); entry && entry->status() == 100) {
            setProgressForFolder_main(0, folder);
        }
    });
}

uint32_t CRHistoryProcessor::progressForFolder(const std::string& folder)
{
    const auto entry = enabledFolderHistoryForFolderPath(folder);
    // A folder that is not watched reads as 0, the same as one whose work has not started.
    return entry ? entry->status() : 0;
}

void CRHistoryProcessor::justSweptFolder(const std::string& folder)
{
    CRMainThread::runAndWait([&] {
        if (const auto entry = enabledFolderHistoryForFolderPath(folder)) {
            entry->setLastSweep(CRClock::current().now());
            // The figures of the walk and the file records are kept by the folder's own path, so
            // it is converted before it serves as their key.
            forgetSavingsOfFilesGone_main(own(folder));
        }
    });
}

void CRHistoryProcessor::forgetSavingsOfFilesGone_main(const std::string& folder)
{
    CRHistoryContext* ctx = context();
    if (!ctx) {
        return;
    }
    // The sweep's walk met every compressed file of the folder: one booked
    // by an older version, or moved in under another name, is booked now
    // with what it saves, and the folder's savings become what its files
    // save (figures added up over the years included).
    const auto found = CRFolderFigures::shared().takeCompressedFound(folder);
    // The figures can be taken once. When no complete walk has left new ones, only the savings of
    // files that are gone are subtracted further down.
    if (found) {
        const std::map<std::string, uint64_t> booked = ctx->fileSavingsIn(folder);
        for (const auto& [file, saved] : *found) {
            // A file already booked keeps its recorded saving, even where the walk measured
            // another; only unknown files with a real saving are added.
            if (booked.count(file) == 0 && saved > 0) {
                ctx->setFileSaving(file, folder, saved);
            }
        }
    }
    // A file deleted, expanded or replaced since its compression saves
    // nothing now. Once per sweep, a look at each compressed file.
    uint64_t gone = 0;
    HFSFileLayer& files = HFSFileLayer::current();
    // Runs over a copy of the records, so forgetting a file inside the loop does not disturb it.
    // Files booked just above are in it too, as the context includes unsaved changes.
    for (const auto& [file, saved] : ctx->fileSavingsIn(folder)) {
        HFSFileLayer::Status status;
        // The records hold own paths, but the file has to be looked up where it really lies on
        // disk.
        const std::string real = CRRealFolderMap::shared().realPathFor(file);
        if (files.status(real, status) != 0 || !S_ISREG(status.st.st_mode) ||
            !(status.flags & HFSFileLayer::kUFCompressed)) {
            // Without a figure the record is removed at the next save, and the file is already
            // missing from the sum below.
            ctx->setFileSaving(file, folder, std::nullopt);
            gone += saved;
        }
    }
    if (found) {
        // Read again after the loop above, so the sum has the newly booked files and lacks the
        // forgotten ones.
        uint64_t now = 0;
        for (const auto& [file, saved] : ctx->fileSavingsIn(folder)) {
            now += saved;
        }
        if (const auto entry = enabledFolderHistoryForFolderPath(folder)) {
            // Removing the whole old figure and adding the sum sets the folder to exactly that
            // sum: 900 on the entry and files saving 300 and 200 give 900 - 900 + 500 = 500.
            changeSavingsForFolder_main(entry->savings(), now, folder);
        }
    } else if (gone > 0) {
        // Without a complete list the rest of the figure is kept: 900 with 120 gone becomes 780.
        changeSavingsForFolder_main(gone, 0, folder);
    }
}

CRHistoryProcessor::CompressedFiles CRHistoryProcessor::compressedFilesIn(const std::string& folder)
{
    CompressedFiles figures;
    if (CRHistoryContext* ctx = context()) {
        // Counts what is booked, without looking at the disk, so a file deleted since the last
        // sweep is still included until the next one.
        for (const auto& [file, saved] : ctx->fileSavingsIn(own(folder))) {
            ++figures.count;
            figures.saved += saved;
        }
    }
    return figures;
}

std::optional<double> CRHistoryProcessor::folderSweepDate(const std::string& folder)
{
    const auto entry = enabledFolderHistoryForFolderPath(folder);
    // Nothing stands both for a folder never swept to the end and for one that is not watched.
    return entry ? entry->lastSweep() : std::nullopt;
}

// ---- Saving --------------------------------------------------------------------

void CRHistoryProcessor::notifyHistoryChanged()
{
    CRClock& clock = CRClock::current();
    // Each change cancels the waiting save and starts the delay again, so a burst of changes ends
    // in one write after the last of them.
    if (pendingSave_ != 0) {
        clock.cancel(pendingSave_);
    }
    pendingSave_ = clock.scheduleOnMainThread(kSaveDelay, [this] {
        // The timer has fired, so its number is cleared first; 0 means that no save is waiting,
        // and the next change will not try to cancel a finished one.
        pendingSave_ = 0;
        saveContext();
    });
}

void CRHistoryProcessor::saveContext()
{
    if (CRHistoryContext* ctx = context()) {
        CRError error;
        // After a failure the changes stay in the context and go out with the next save, which the
        // next change schedules. The notification below is posted either way.
        if (!ctx->save(&error)) {
            CRLog("*** Error saving context, error: %s", error.description.c_str());
        }
    }
    DistributedNotificationCenter::defaultCenter().postNotification(CRMessageNames::kSavingsChanged);
}
