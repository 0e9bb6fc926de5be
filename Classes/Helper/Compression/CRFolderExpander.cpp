/*
 * Brings the files of folders no longer watched back to plain form, one folder per pass. A timer
 * on the main thread picks a pending folder and hands the pass to the scheduler; the pass lists
 * the compressed files, expands them and posts its outcome back to the main thread, which strikes
 * the folder off the list or sets a retry time. The progress lock guards the pending list and the
 * current progress, which the pass and the main thread share. A pause or a cancel is noticed
 * between files, not inside one.
 */
#include "CRFolderExpander.h"

#include <dirent.h>
#include <sys/stat.h>

#include <QStringList>
#include <QVariantMap>

#include <algorithm>

#include "CRCompressor.h"
#include "CRHistoryProcessor.h"
#include "CRMainThread.h"
#include "CRMessageNames.h"
#include "CRPendingExpansions.h"
#include "CRRealFolderMap.h"
#include "CRScheduler.h"
#include "CRViewSupervisor.h"
#include "HFSFileLayer.h"
#include "SystemLog.h"
#include "ViewMountState.h"

namespace {

bool isCompressed(const std::string& path)
{
    HFSFileLayer::Status status;
    // Either sign is enough, the flag or a resource fork; a file whose status cannot be read
    // counts as not compressed.
    return HFSFileLayer::current().status(path, status) == 0 && S_ISREG(status.st.st_mode) &&
           ((status.flags & HFSFileLayer::kUFCompressed) || status.hasResourceFork);
}

// The compressed files below a folder, never following a link nor leaving
// its file system.
void collectCompressedFiles(const std::string& folder, dev_t device, std::vector<std::string>& files)
{
    DIR* directory = ::opendir(folder.c_str());
    if (!directory) {
        return;
    }
    std::vector<std::string> subfolders;
    while (dirent* entry = ::readdir(directory)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        const std::string path = folder + "/" + name;
        struct stat status {};
        // An entry that vanished since it was listed is passed over, and so is a mount point,
        // whose device differs from the root's.
        if (::lstat(path.c_str(), &status) != 0 || status.st_dev != device) {
            continue;
        }
        if (S_ISDIR(status.st_mode)) {
            subfolders.push_back(path);
        } else if (S_ISREG(status.st_mode) && isCompressed(path)) {
            files.push_back(path);
        }
    }
    ::closedir(directory);
    // Descends only after closedir, so one directory stream is open at a time however deep the
    // tree is.
    for (const std::string& subfolder : subfolders) {
        collectCompressedFiles(subfolder, device, files);
    }
}

}  // namespace

CRFolderExpander& CRFolderExpander::shared()
{
    static CRFolderExpander* expander = new CRFolderExpander;
    return *expander;
}

// Returns how many files failed and are still compressed. The count is complete only when stopped
// is false; 0 with stopped false means the folder is finished, a missing folder included.
uint64_t CRFolderExpander::expandFolder(const std::string& realFolder, const std::function<bool()>& stop,
                                        const std::function<void(uint64_t, uint64_t)>& done, bool& stopped)
{
    stopped = false;
    struct stat root {};
    if (CRRealFolderMap::statusOf(realFolder, root) != 0 || !S_ISDIR(root.st_mode)) {
        return 0;  // gone: nothing is left to bring back
    }
    std::vector<std::string> files;
    // The list is complete before the first file is rewritten, which gives done() a fixed total;
    // files that appear later are not in this pass.
    collectCompressedFiles(realFolder, root.st_dev, files);
    CRCompressor& compressor = CRCompressor::sharedCompressor();
    uint64_t left = 0;
    uint64_t count = 0;
    done(0, files.size());
    for (const std::string& path : files) {
        if (stop()) {
            stopped = true;
            return left;
        }
        compressor.waitForQuietSystem();
        // Asked again because a pause or a cancel may have come during the wait.
        if (stop()) {
            stopped = true;
            return left;
        }
        CRError error;
        // A failure counts only if the file is still compressed afterwards: one deleted or made
        // plain meanwhile needs no retry.
        if (!compressor.expandFile(path, &error) && isCompressed(path)) {
            CRLog("Could not expand file %s of a folder no longer watched: %s",
                  CRRealFolderMap::shared().ownPathFor(path).c_str(),
                  error.description.empty() ? "in use, or it changed meanwhile" : error.description.c_str());
            ++left;
        }
        // Failures advance the progress too: with 10 files of which 2 fail, done() still reaches
        // 10 of 10 and the result is 2.
        done(++count, files.size());
    }
    return left;
}

void CRFolderExpander::start()
{
    started_ = true;
    // Removed while no helper heard it: the folder leaves the list now.
    QStringList stillWatched;
    CRHistoryProcessor& history = CRHistoryProcessor::sharedHistoryProcessor();
    for (const std::string& folder : CRPendingExpansions::folders()) {
        if (history.enabledFolderHistoryForFolderPath(folder)) {
            stillWatched.append(QString::fromStdString(folder));
        }
    }
    if (!stillWatched.isEmpty()) {
        history.foldersChanged({{CRMessageNames::kFoldersToRemoveKey, stillWatched}});
    }
    pendingFoldersChanged();
}

void CRFolderExpander::stop()
{
    started_ = false;
    // A timer number means something only to the clock that gave it, so it is not cancelled on
    // another one.
    if (timer_ != 0 && timerClock_ == &CRClock::current()) {
        CRClock::current().cancel(timer_);
    }
    timer_ = 0;
    timerClock_ = nullptr;
}

void CRFolderExpander::pendingFoldersChanged()
{
    const std::vector<std::string> pending = CRPendingExpansions::folders();
    {
        std::lock_guard lock(progressLock_);
        pending_ = pending;
        // The lock covers current_, which the pass rewrites after each file. The pass sees the
        // flag through its stop callback.
        if (running_ && std::find(pending.begin(), pending.end(), current_.folder) == pending.end()) {
            cancelled_ = true;  // watched again: compression has it now
        }
    }
    CRViewSupervisor::shared().setFoldersBeingExpanded(pending);
    if (started_ && !pending.empty()) {
        schedule(kTickDelay);
    }
}

std::vector<CRFolderExpander::Progress> CRFolderExpander::progress() const
{
    std::lock_guard lock(progressLock_);
    std::vector<Progress> all;
    for (const std::string& folder : pending_) {
        // Between passes current_ has an empty folder name, so pending folders show 0 of 0.
        all.push_back(folder == current_.folder ? current_ : Progress{folder, 0, 0});
    }
    return all;
}

// Replaces the timer set earlier on the same clock, so repeated calls push the tick back instead
// of adding ticks.
void CRFolderExpander::schedule(double seconds)
{
    CRClock& clock = CRClock::current();
    if (timer_ != 0 && timerClock_ == &clock) {
        clock.cancel(timer_);
    }
    timerClock_ = &clock;
    timer_ = clock.scheduleOnMainThread(seconds, [this] {
        // Cleared first, since tick() may schedule again and must not cancel a timer that has
        // already fired.
        timer_ = 0;
        tick();
    });
}

void CRFolderExpander::tick()
{
    // Nothing is rescheduled during a pass; passEnded() starts the ticks again.
    if (!started_ || running_) {
        return;
    }
    const std::vector<std::string> pending = CRPendingExpansions::folders();
    {
        std::lock_guard lock(progressLock_);
        pending_ = pending;
    }
    if (pending.empty()) {
        return;
    }
    // Set before the returns below, so a pause, a retry time or an unreachable folder is looked at
    // again at the next tick.
    schedule(kTickDelay);
    CRCompressor& compressor = CRCompressor::sharedCompressor();
    if (compressor.compressorPaused()) {
        return;
    }
    const double now = CRClock::current().now();
    CRRealFolderMap& map = CRRealFolderMap::shared();
    std::string folder;
    CRHistoryProcessor& history = CRHistoryProcessor::sharedHistoryProcessor();
    for (const std::string& candidate : pending) {
        // Written down by `crambler folders remove` a moment before the
        // helper hears of it: still watched until then.
        if (history.enabledFolderHistoryForFolderPath(candidate)) {
            continue;
        }
        const auto retry = retryAt_.find(candidate);
        // Beneath a view only once its real folder is known: through the
        // view every file reads as plain.
        const bool reachable = map.isAttached(candidate) || ViewMountState::viewHolding(candidate).empty();
        // A folder waiting for its retry does not hold up those after it; the first one that is
        // due and reachable is taken.
        if ((retry == retryAt_.end() || retry->second <= now) && reachable) {
            folder = candidate;
            break;
        }
    }
    if (folder.empty()) {
        return;
    }
    const std::string real = map.realPathFor(folder);
    running_ = true;
    cancelled_ = false;
    {
        std::lock_guard lock(progressLock_);
        current_ = {folder, 0, 0};
    }
    // folder and real are captured by value because the operation outlives this call. The inner
    // callbacks may hold references, as expandFolder() uses them only before it returns.
    CRScheduler::sharedScheduler().addCompressionOperation([this, folder, real] {
        bool stopped = false;
        CRCompressor& compressor = CRCompressor::sharedCompressor();
        const uint64_t left = expandFolder(
            real, [this, &compressor] { return compressor.compressorPaused() || cancelled_.load(); },
            [this, &folder](uint64_t done, uint64_t total) {
                std::lock_guard lock(progressLock_);
                current_ = {folder, done, total};
            },
            stopped);
        // Back to the main thread, where tick() reads running_ and retryAt_ without a lock.
        CRMainThread::runAsync([this, folder, left, stopped] { passEnded(folder, left, stopped); });
    });
}

void CRFolderExpander::passEnded(const std::string& folder, uint64_t left, bool stopped)
{
    running_ = false;
    {
        std::lock_guard lock(progressLock_);
        current_ = {};
    }
    // Paused (or watched again): the first tick after the pause begins the
    // folder again, from what is still compressed.
    if (!stopped && left > 0) {
        retryAt_[folder] = CRClock::current().now() + kRetryDelay;
        CRLog("%llu files of %s are still compressed; trying again in %d minutes",
              static_cast<unsigned long long>(left), folder.c_str(), int(kRetryDelay / 60));
    } else if (!stopped) {
        retryAt_.erase(folder);
        CRError error;
        // If the list cannot be updated the folder stays pending, and a later pass that finds
        // nothing compressed tries the removal again.
        if (CRPendingExpansions::remove(folder, &error)) {
            CRLog("Every file of %s is plain again", folder.c_str());
        } else {
            CRLog("*** Could not update the list of folders to expand: %s", error.description.c_str());
        }
    }
    // Reads the list afresh and, while folders remain, schedules the tick that picks the next one.
    pendingFoldersChanged();
}
