#pragma once

#include <QObject>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "CRClock.h"
#include "CRPathAnalyzerDelegate.h"
#include "FileSystemEventStream.h"

class CRHelperDefaults;
class CRMainLoopEventStream;

// Follows the watched folders: one file-system event stream over all of
// them turns each change into an analysis (shallow for a changed folder,
// deep where the stream asks for a rescan), a deep sweep runs at every
// start of the stream and then every 17 hours for each folder that is due,
// progress goes to the history, intake stops while too many analyses run,
// and the stored resume point lets a restarted helper take up the oldest
// event whose work was not finished.
//
// Everything runs on the main thread except the two lookups, which any
// thread may call: they work on one whole snapshot of the folder list,
// which the main thread only ever replaces.
class CRPathWatcher : public QObject, public CRPathAnalyzerDelegate {
    Q_OBJECT
public:
    using List = std::vector<std::string>;

    static constexpr double kLatency = 3.0;
    static constexpr double kSweepInterval = 61200;   // 17 h
    static constexpr double kSweepDueAfter = 126000;  // 35 h
    static constexpr double kRenameDelay = 0.1;
    static constexpr double kDropUnwatchedDelay = 0.1;
    static constexpr uint64_t kStopAbove = 500;
    static constexpr uint64_t kRestartBelow = 200;

    static CRPathWatcher& sharedWatcher();

    // Streams are made only once the helper asks for them (at start-up),
    // so that programs and tests using the lookups alone watch nothing.
    // The event ids' mark goes beside the helper's files unless a path is
    // given. Turning them off stops the stream and the sweeps.
    void setEventStreamEnabled(bool enabled, const std::string& idMarkPath = {});
    // Where the resume point is kept (the helper's defaults by default).
    void setHelperDefaults(CRHelperDefaults* defaults);

    // Watched folders. Nothing (no list) and an empty list both watch nothing.
    void setWatchPaths(const std::optional<List>& paths);
    std::optional<List> watchPaths() const;
    void addWatchPath(const std::string& path);
    void addWatchPaths(const List& paths);
    void cancelAnalyzersForPathsInSet(const std::set<std::string>& paths);

    // The longest watched folder that is the path itself or one of its
    // ancestors; for an existing non-folder its parent folder is what must
    // lie inside. A folder counts only at a component boundary: /a/b holds
    // /a/b/c but not /a/bc. Empty when none does.
    std::string watchedPathForPath(const std::string& path) const;
    bool isWatchingFolderForPath(const std::string& path) const { return !watchedPathForPath(path).empty(); }
    // Whether folder is path or one of its ancestors, at a component boundary.
    static bool folderHoldsPath(const std::string& folder, const std::string& path);
    // The folder of the list that is path, else the deepest one holding it
    // (a file counts by its parent folder); empty when none does.
    static std::string folderHoldingPath(const std::vector<std::string>& folders, const std::string& path);

    // Analysis. Event id 0: no event caused it.
    void analyzePath(const std::string& path, bool recursive, uint64_t eventID = 0);
    void analyzePathUnlessAnalysisStartedAfterEventId(const std::string& path, uint64_t eventID);
    bool mustSweepFolder(const std::string& folder);
    void sweep();
    void updateProgressForWatchedFolder(const std::string& folder);
    static uint32_t progressFor(uint32_t seen, uint32_t processed);

    // The stream.
    void startWatchingFromEvent(uint64_t since);
    void startWatching();
    void stopWatching();
    void rewatch();
    bool watching() const { return eventStream_ != nullptr; }
    void setPaused(bool paused);
    bool paused() const { return paused_; }
    void throttle();
    void watchedPathWasRenamed(const std::string& path);
    // One delivery of the stream.
    void eventCallback(const std::vector<FileSystemEvent>& events);

    // Event bookkeeping.
    void finishedProcessingEvent(uint64_t eventID);
    uint64_t lastEventProcessed() const;
    uint64_t lastEventReceived() const { return lastEventReceived_; }
    void setLastEventReceived(uint64_t eventID) { lastEventReceived_ = eventID; }
    std::vector<uint64_t> pendingEvents() const { return {pendingEvents_.begin(), pendingEvents_.end()}; }
    // The running stream, for the status and tests; nothing while stopped.
    FileSystemEventStream* eventStream();

    // CRPathAnalyzerDelegate
    void analyzerWillIgnoreRedundantEvent(CRPathAnalyzer* analyzer, uint64_t eventID,
                                          const std::string& forPath) override;
    void analyzerDidFinishAnalyzingPath(CRPathAnalyzer* analyzer, const std::string& path,
                                        bool recursively) override;
    void analyzerCompressorDidProcessFile(CRPathAnalyzer* analyzer, const std::string& file) override;
    void analyzerCompressorDidFinishCompressingPath(CRPathAnalyzer* analyzer, const std::string& path,
                                                   bool recursively) override;

signals:
    void watchPathsChanged();

private:
    CRPathWatcher();
    std::shared_ptr<const std::optional<List>> snapshot() const;
    CRHelperDefaults& defaults() const;

    mutable std::mutex snapshotMutex_;  // guards only the pointer
    std::shared_ptr<const std::optional<List>> watchPaths_ = std::make_shared<const std::optional<List>>();

    bool haveNewPaths_ = false;
    bool paused_ = false;
    bool streamsEnabled_ = false;
    CRHelperDefaults* defaults_ = nullptr;
    std::unique_ptr<CRMainLoopEventStream> eventStream_;
    // Stopped, its kernel queue kept, so that a start from the last event
    // received resumes without a rescan.
    std::unique_ptr<CRMainLoopEventStream> stoppedStream_;
    std::multiset<uint64_t> pendingEvents_;
    uint64_t lastEventReceived_ = 0;
    CRClock::TimerId sweepTimer_ = 0;
    CRClock* sweepClock_ = nullptr;  // the clock the sweep was scheduled on
};
