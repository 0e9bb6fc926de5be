/*
 * Turns file-system events into folder analyses and holds the stored resume point behind
 * unfinished work. setWatchPaths() publishes a new folder list and emits watchPathsChanged, which
 * leads through rewatch() to a stream over the new roots; its batches reach eventCallback(), which
 * starts analyses and notes their event ids in pendingEvents_. When an analysis reports back
 * through the delegate methods, its id is dropped and the oldest one still pending is stored.
 * Resuming after a pause or throttling goes on from lastEventReceived_, whereas startWatching()
 * goes by the stored id.
 */
#include "CRPathWatcher.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "CRAnalyzersCount.h"
#include "CRCompressor.h"
#include "CRHelperDefaults.h"
#include "CRHistoryProcessor.h"
#include "CRMainLoopEventStream.h"
#include "CRPathAnalyzer.h"
#include "CRRealFolderMap.h"
#include "CRUtil.h"
#include "FileSystemEventIds.h"
#include "ViewMountState.h"

namespace {

// Symbolic links, "." and ".." resolved (a path that cannot be resolved
// stays as it is), and a folder under a view given as its real path.
std::string canonicalPath(const std::string& path)
{
    const CRRealFolderMap& map = CRRealFolderMap::shared();
    std::string resolved;
    return map.resolvedPath(path, resolved) ? resolved : map.realPathFor(path);
}

}  // namespace

CRPathWatcher& CRPathWatcher::sharedWatcher()
{
    static CRPathWatcher* watcher = new CRPathWatcher;
    return *watcher;
}

CRPathWatcher::CRPathWatcher()
{
    lastEventReceived_ = lastEventProcessed();
    connect(this, &CRPathWatcher::watchPathsChanged, this, [this] { rewatch(); });
    connect(&CRAnalyzersCount::shared(), &CRAnalyzersCount::analyzersCountChanged, this, [this] { throttle(); });
}

// Enabling starts no stream by itself: it sets up the id mark on the change from off to on and
// lets a later startWatchingFromEvent() pass its check.
void CRPathWatcher::setEventStreamEnabled(bool enabled, const std::string& idMarkPath)
{
    if (enabled && !streamsEnabled_) {
        std::string mark = idMarkPath;
        if (mark.empty()) {
            const std::string folder = CRUtil::applicationSupportFolder();
            mark = folder.empty() ? std::string() : folder + "/eventids";
        }
        FileSystemEventIds::shared().useMarkFile(mark, CRClock::current().now());
    }
    streamsEnabled_ = enabled;
    if (!enabled) {
        stopWatching();
        // stopWatching() may have just parked the stream here, so this reset has to follow it.
        stoppedStream_.reset();
        // Without streams there are no sweeps either.
        if (sweepTimer_ && sweepClock_ == &CRClock::current()) {
            CRClock::current().cancel(sweepTimer_);
        }
        sweepTimer_ = 0;
        sweepClock_ = nullptr;
    }
}

void CRPathWatcher::setHelperDefaults(CRHelperDefaults* defaults)
{
    defaults_ = defaults;
    lastEventReceived_ = lastEventProcessed();
}

CRHelperDefaults& CRPathWatcher::defaults() const
{
    return defaults_ ? *defaults_ : CRHelperDefaults::sharedHelperDefaults();
}

// ---- Watched folders -------------------------------------------------------------

std::shared_ptr<const std::optional<CRPathWatcher::List>> CRPathWatcher::snapshot() const
{
    std::lock_guard lock(snapshotMutex_);
    return watchPaths_;
}

// Stores the canonical form of each path and cancels the analyses of folders that drop out: going
// from [/a, /b] to [/b, /c] cancels those of /a. The comparison includes order, so [/b, /a] after
// [/a, /b] counts as a new list although nothing was removed.
void CRPathWatcher::setWatchPaths(const std::optional<List>& given)
{
    std::optional<List> paths;
    if (given) {
        paths.emplace();
        for (const std::string& path : *given) {
            const std::string real = canonicalPath(path);
            // Under a view whose real folder is not known (yet): through the
            // view nothing of the layout shows and nothing can be compressed.
            if (real.rfind("/proc/self/fd/", 0) != 0 && ViewMountState::isMountedAt(real)) {
                continue;
            }
            paths->push_back(real);
        }
    }
    const auto current = snapshot();
    // A missing list always goes on: it stops everything.
    if (!(paths && current->has_value() && **current == *paths)) {
        std::set<std::string> removed;
        if (current->has_value()) {
            removed.insert((*current)->begin(), (*current)->end());
        }
        if (paths) {
            for (const std::string& path : *paths) {
                removed.erase(path);
            }
        }
        cancelAnalyzersForPathsInSet(removed);
        haveNewPaths_ = true;
        auto fresh = std::make_shared<const std::optional<List>>(paths);
        {
            // Only the swap needs the lock. A reader that already holds the old snapshot keeps it
            // alive, and the old list is otherwise released after the lock is gone.
            std::lock_guard lock(snapshotMutex_);
            watchPaths_.swap(fresh);
        }
        if (!paths || paths->empty()) {
            stoppedStream_.reset();  // nothing to resume over
        }
        if (!removed.empty()) {
            CRClock::current().scheduleOnMainThread(
                kDropUnwatchedDelay, [] { CRCompressor::sharedCompressor().removeFilesNoLongerBeingWatched(); });
        }
    }
    // Emitted for an unchanged list too: rewatch() then does nothing unless haveNewPaths_ is still
    // set from a start that failed, which it tries again.
    emit watchPathsChanged();
}

std::optional<CRPathWatcher::List> CRPathWatcher::watchPaths() const { return *snapshot(); }

void CRPathWatcher::addWatchPath(const std::string& path) { addWatchPaths({path}); }

void CRPathWatcher::addWatchPaths(const List& paths)
{
    List all = watchPaths().value_or(List());
    all.insert(all.end(), paths.begin(), paths.end());
    setWatchPaths(all);
}

void CRPathWatcher::cancelAnalyzersForPathsInSet(const std::set<std::string>& paths)
{
    for (const std::string& path : paths) {
        for (const auto& analyzer : CRPathAnalyzer::copyAnalyzersForWatchedPath(path)) {
            analyzer->cancel();
        }
    }
}

bool CRPathWatcher::folderHoldsPath(const std::string& folder, const std::string& path)
{
    if (folder.empty() || path.compare(0, folder.size(), folder) != 0) {
        return false;
    }
    // The back() test is for a folder that itself ends in a slash: with "/" and "/a" the character
    // after the prefix is "a", so the last test alone would reject it.
    return path.size() == folder.size() || folder.back() == '/' || path[folder.size()] == '/';
}

std::string CRPathWatcher::folderHoldingPath(const std::vector<std::string>& folders, const std::string& path)
{
    // An exact match comes before the step to the parent, so a listed path that is not a folder is
    // still found as itself.
    for (const std::string& folder : folders) {
        if (folder == path) {
            return folder;
        }
    }
    std::string candidate = path;
    struct stat status {};
    // lstat does not follow symbolic links, so a link counts by its parent even when it points to
    // a folder. "/a/x" becomes "/a" and "/x" becomes "/"; a path that no longer exists stays as
    // given and can still lie under a listed ancestor.
    if (::lstat(path.c_str(), &status) == 0 && !S_ISDIR(status.st_mode)) {
        const size_t slash = path.find_last_of('/');
        candidate = slash == std::string::npos ? std::string() : slash == 0 ? "/" : path.substr(0, slash);
    }
    const std::string* best = nullptr;
    for (const std::string& folder : folders) {
        if (folderHoldsPath(folder, candidate) && (!best || folder.size() > best->size())) {
            best = &folder;
        }
    }
    return best ? *best : std::string();
}

std::string CRPathWatcher::watchedPathForPath(const std::string& path) const
{
    const auto list = snapshot();
    if (!list->has_value()) {
        return {};
    }
    return folderHoldingPath(**list, path);
}

// ---- Events ----------------------------------------------------------------------

void CRPathWatcher::eventCallback(const std::vector<FileSystemEvent>& events)
{
    using Stream = FileSystemEventStream;
    constexpr uint32_t kStartsNothing = Stream::kEventIdsWrapped | Stream::kHistoryDone | Stream::kMount |
                                        Stream::kUnmount;
    for (const FileSystemEvent& event : events) {
        if (event.flags & Stream::kRootChanged) {
            // Not merged: each is looked at on its own.
            CRClock::current().scheduleOnMainThread(kRenameDelay,
                                                    [this, path = event.path] { watchedPathWasRenamed(path); });
        } else if (event.flags & Stream::kMustScanSubDirs) {
            analyzePath(event.path, true, event.id);
        } else if (!(event.flags & kStartsNothing)) {
            analyzePathUnlessAnalysisStartedAfterEventId(event.path, event.id);
        }
    }
    // Moved on only after the loop: an analysis reporting back while later events of the batch
    // still wait could otherwise store a resume point beyond them.
    if (!events.empty()) {
        lastEventReceived_ = events.back().id;
    }
}

// Starts a new analysis unless all those found for the path began at or after the event. For event
// 120, analyses with start ids 120 and 130 are enough, while one with 110 may have missed the
// change and leads to another.
void CRPathWatcher::analyzePathUnlessAnalysisStartedAfterEventId(const std::string& path, uint64_t eventID)
{
    const auto analyzers = CRPathAnalyzer::copyAnalyzersForPath(path);
    if (analyzers.empty()) {
        analyzePath(path, false, eventID);
        return;
    }
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        return;  // gone, and analyses cover where it was
    }
    for (const auto& analyzer : analyzers) {
        uint64_t start = analyzer->eventID();
        // An analysis that no event caused has no id, so its start date is turned into the last
        // event id before it.
        if (start == 0) {
            // Ids are the same on every device here.
            start = FileSystemEventIds::shared().lastEventIdBeforeTime(analyzer->analysisStartDate().value_or(0));
        }
        if (start < eventID) {
            analyzePath(path, false, eventID);
            return;
        }
    }
}

void CRPathWatcher::analyzePath(const std::string& path, bool recursive, uint64_t eventID)
{
    // Noted before the start: added afterwards, the id would stay pending for good if the analysis
    // reported back from within the call. Sweeps pass 0 and have no event to resume at.
    if (eventID != 0) {
        pendingEvents_.insert(eventID);
    }
    CRPathAnalyzer::startAnalyzerWithPath(path, recursive, this, eventID);
}

void CRPathWatcher::finishedProcessingEvent(uint64_t eventID)
{
    pendingEvents_.erase(eventID);
    // The resume point never passes an event still pending. With 120, 125 and 130 pending and 140
    // received last, finishing 120 stores 125; once none is left, 140 is stored.
    const uint64_t resumeAt = pendingEvents_.empty() ? lastEventReceived_ : *pendingEvents_.begin();
    defaults().setLastEventID(resumeAt);
}

uint64_t CRPathWatcher::lastEventProcessed() const
{
    const uint64_t stored = defaults().lastEventID();
    if (stored == CRHelperDefaults::kEventIDNow || stored == 0) {
        return CRHelperDefaults::kEventIDNow;
    }
    // One less than the stored id, so that the stream takes up the stored event again: 125 gives
    // 124. Zero was handled above, as the unsigned subtraction would wrap.
    return stored - 1;
}

// ---- The stream ------------------------------------------------------------------

FileSystemEventStream* CRPathWatcher::eventStream() { return eventStream_ ? &eventStream_->stream() : nullptr; }

// Does nothing while a stream runs, without folders or with streams disabled. A parked stream is
// used again only if its roots equal the current list, order included; otherwise it is dropped for
// a new one.
void CRPathWatcher::startWatchingFromEvent(uint64_t since)
{
    const auto list = snapshot();
    if (watching() || !list->has_value() || (*list)->empty() || !streamsEnabled_) {
        return;
    }
    std::unique_ptr<CRMainLoopEventStream> stream;
    if (stoppedStream_ && stoppedStream_->stream().roots() == **list) {
        stream = std::move(stoppedStream_);
    } else {
        stoppedStream_.reset();
        stream = std::make_unique<CRMainLoopEventStream>(
            **list, kLatency, [this](const std::vector<FileSystemEvent>& events) { eventCallback(events); });
    }
    if (!stream->start(since)) {
        return;  // haveNewPaths stays set: the next rewatch, throttle or resume tries again
    }
    eventStream_ = std::move(stream);
    haveNewPaths_ = false;
    sweep();
}

void CRPathWatcher::startWatching() { startWatchingFromEvent(lastEventProcessed()); }

// Parks the stream rather than destroying it while there are folders to watch. The sweep timer is
// left alone, so sweeps go on while intake is stopped.
void CRPathWatcher::stopWatching()
{
    if (!eventStream_) {
        return;
    }
    eventStream_->stop();
    const auto list = snapshot();
    if (list->has_value() && !(*list)->empty()) {
        stoppedStream_ = std::move(eventStream_);
    } else {
        eventStream_.reset();  // nothing to resume over: the kernel's watches go with it
        stoppedStream_.reset();
    }
}

void CRPathWatcher::rewatch()
{
    if (haveNewPaths_) {
        stopWatching();
        startWatching();
    }
}

void CRPathWatcher::setPaused(bool paused)
{
    paused_ = paused;
    if (paused) {
        stopWatching();
    } else {
        startWatchingFromEvent(lastEventReceived_);
    }
}

// The gap between the two limits keeps the stream from flapping: it stops at 501 analyses and
// starts again at 199, and from 200 to 500 it stays as it is. A paused watcher is not restarted
// here.
void CRPathWatcher::throttle()
{
    const uint64_t count = CRPathAnalyzer::analyzersCount();
    if (watching() && count > kStopAbove) {
        stopWatching();
    } else if (!watching() && !paused_ && count < kRestartBelow) {
        startWatchingFromEvent(lastEventReceived_);
    }
}

// Which path was renamed does not matter: the history resolves its aliases first, and its folder
// list then replaces the watched one as a whole.
void CRPathWatcher::watchedPathWasRenamed(const std::string&)
{
    CRHistoryProcessor& history = CRHistoryProcessor::sharedHistoryProcessor();
    history.resolveAliases();
    setWatchPaths(history.folders());
}

// ---- Sweeps and progress ---------------------------------------------------------

void CRPathWatcher::sweep()
{
    CRClock& clock = CRClock::current();
    // Cancelling the pending timer keeps a single chain of sweeps however often the stream
    // restarts. A timer id belongs to the clock that issued it, so after a change of clock the old
    // one is not cancelled on the new clock.
    if (sweepTimer_ && sweepClock_ == &clock) {
        clock.cancel(sweepTimer_);
    }
    for (const std::string& folder : watchPaths().value_or(List())) {
        if (mustSweepFolder(folder)) {
            analyzePath(folder, true);
        }
    }
    sweepClock_ = &clock;
    sweepTimer_ = clock.scheduleOnMainThread(kSweepInterval, [this] {
        sweepTimer_ = 0;
        sweep();
    });
}

// A folder is due when it was never swept, was swept more than 35 hours ago or is not at 100
// percent. If it stays complete, the checks 17 and 34 hours after its sweep pass it over and the
// one at 51 hours sweeps it.
bool CRPathWatcher::mustSweepFolder(const std::string& folder)
{
    CRHistoryProcessor& history = CRHistoryProcessor::sharedHistoryProcessor();
    const auto swept = history.folderSweepDate(folder);
    if (!swept || CRClock::current().now() - *swept > kSweepDueAfter) {
        return true;
    }
    return history.progressForFolder(folder) != 100;
}

// Started work shows at least 10 percent: 0 of 200 files gives 10, and 50 of 200 gives 32.5,
// rounded to 33. Nothing seen counts as complete, which also avoids a division by zero.
uint32_t CRPathWatcher::progressFor(uint32_t seen, uint32_t processed)
{
    if (seen == 0 || processed >= seen) {
        return 100;
    }
    const float progress = float(10.0 + 90.0 * double(float(processed)) / double(float(seen)));
    return uint32_t(std::lround(progress));
}

void CRPathWatcher::updateProgressForWatchedFolder(const std::string& folder)
{
    const uint32_t progress = progressFor(CRPathAnalyzer::seenFilesForWatchedFolder(folder),
                                          CRPathAnalyzer::processedFilesForWatchedFolder(folder));
    CRHistoryProcessor::sharedHistoryProcessor().setProgressForFolder(progress, folder);
}

// ---- Reports of the analyses -----------------------------------------------------

void CRPathWatcher::analyzerWillIgnoreRedundantEvent(CRPathAnalyzer*, uint64_t eventID, const std::string&)
{
    // A skipped event has to be released as well, or its id would hold the resume point back.
    if (eventID != 0) {
        finishedProcessingEvent(eventID);
    }
}

void CRPathWatcher::analyzerDidFinishAnalyzingPath(CRPathAnalyzer*, const std::string&, bool) {}

void CRPathWatcher::analyzerCompressorDidProcessFile(CRPathAnalyzer*, const std::string& file)
{
    updateProgressForWatchedFolder(watchedPathForPath(file));
}

void CRPathWatcher::analyzerCompressorDidFinishCompressingPath(CRPathAnalyzer* analyzer, const std::string& path,
                                                               bool recursively)
{
    // Cancelled work does not release its event here, so this report cannot move the resume point
    // past it.
    if (analyzer->isCancelled()) {
        return;
    }
    if (analyzer->eventID() != 0) {
        finishedProcessingEvent(analyzer->eventID());
    }
    if (!recursively) {
        return;
    }
    CRHistoryProcessor& history = CRHistoryProcessor::sharedHistoryProcessor();
    // The analysis may have run on a path through a descriptor, while the history is compared by
    // the folders' own paths. Only an exact match counts as a sweep: a deep analysis of /a/b/c
    // does not mark /a/b as swept.
    const std::string own = CRRealFolderMap::shared().ownPathFor(path);
    for (const std::string& folder : history.folders().value_or(List())) {
        if (folder == own) {
            history.justSweptFolder(folder);
            updateProgressForWatchedFolder(folder);
            break;
        }
    }
}
