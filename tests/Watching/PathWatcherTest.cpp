#include <algorithm>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QStringList>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "CRHelperDefaults.h"
#include "CRHelperUtil.h"
#include "CRHistoryProcessor.h"
#include "CRMessageNames.h"
#include "CRPathAnalyzer.h"
#include "CRPathWatcher.h"
#include "CRSteppedClock.h"
#include "FileSystemEventIds.h"
#include "PipelineSupport.h"
#include "ScopedEnvironment.h"
#include "TemporaryFolder.h"

namespace {

using Stream = FileSystemEventStream;
constexpr uint64_t kNow = CRHelperDefaults::kEventIDNow;
constexpr double kHour = 3600;

// The inotify instances this process holds open.
size_t inotifyInstances()
{
    size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        if (std::filesystem::read_symlink(entry.path(), error).string() == "anon_inode:inotify") {
            ++count;
        }
    }
    return count;
}

// The shared watcher over real temporary folders, with real inotify, a real
// history database, real analyses, its own resume point and stepped time.
class PathWatcherTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        pipeline::ensureApplication();
        CRClock::setCurrent(&clock);
        CRHelperUtil::resetForTesting();
        history.forgetEnabledFolders();
        watcher.setHelperDefaults(&defaults);
        watcher.setEventStreamEnabled(true, data / "eventids");
    }
    void TearDown() override
    {
        watcher.setWatchPaths(std::nullopt);
        drainAnalyses();
        // Cancelled analyses leave their events pending for good.
        for (uint64_t id : watcher.pendingEvents()) {
            watcher.finishedProcessingEvent(id);
        }
        watcher.setEventStreamEnabled(false);
        watcher.setHelperDefaults(nullptr);
        clock.advance(1);
        CRHelperUtil::resetForTesting();
        history.forgetEnabledFolders();
        CRClock::setCurrent(nullptr);
    }

    // Analyses settle, walk and finish; the stream's delivery waits are
    // stepped over on the way.
    void drainAnalyses()
    {
        // Time moves on once, then when an analysis waits on the clock, and
        // otherwise only now and then: a busy machine must not turn a walk
        // into hours.
        int turns = 0;
        ASSERT_TRUE(pipeline::pumpUntil([&] {
            if (turns++ % 20 == 0 || clock.sleepers() > 0) {
                clock.advance(CRPathAnalyzer::kSettleTime + 1);
            }
            return CRPathAnalyzer::analyzersCount() == 0;
        }));
    }
    // Whatever the kernel has, delivered once the latency is over.
    void deliver()
    {
        pipeline::pumpPending();
        clock.advance(CRPathWatcher::kLatency);
    }
    std::string folder(const std::string& name)
    {
        const std::string path = root / name;
        ::mkdir(path.c_str(), 0755);
        return path;
    }
    // A folder changed just now: an analysis of it waits in its settle
    // wait until the clock moves on.
    void makeBusy(const std::string& path)
    {
        const timespec times[2] = {{time_t(clock.now()), 0}, {time_t(clock.now()), 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
    // Entries in the history; with the helper active, as here, that sets
    // the watch list too.
    void enable(const std::vector<std::string>& folders)
    {
        QStringList list;
        for (const std::string& path : folders) {
            list << QString::fromStdString(path);
        }
        history.foldersChanged({{CRMessageNames::kFoldersToAddKey, list}, {CRMessageNames::kFoldersToRemoveKey, {}}});
    }
    std::shared_ptr<CRPathAnalyzer> analyzerFor(const std::string& path)
    {
        return CRPathAnalyzer::analyzerForPath(CRPathAnalyzer::normalizePath(path));
    }

    TemporaryFolder data;
    ScopedEnvironment environment{"XDG_DATA_HOME", data.path()};
    TemporaryFolder root;
    // Far enough ahead that every folder made here has long settled.
    CRSteppedClock clock{double(::time(nullptr)) + 1000};
    CRHelperDefaults defaults{data / "helper-defaults.plist"};
    CRHistoryProcessor& history = CRHistoryProcessor::sharedHistoryProcessor();
    CRPathWatcher& watcher = CRPathWatcher::sharedWatcher();
};

TEST(PathWatcherProgress, RunsFromTenToAHundredByTheShareOfFilesDone)
{
    const struct {
        uint32_t seen, processed, progress;
    } cases[] = {{200, 100, 55}, {3, 1, 40}, {0, 0, 100}, {1000, 999, 100}, {1, 0, 10},
                 {7, 7, 100},    {0, 5, 100}, {8, 1, 21}};
    for (const auto& c : cases) {
        EXPECT_EQ(CRPathWatcher::progressFor(c.seen, c.processed), c.progress) << c.seen << " " << c.processed;
    }
}

TEST_F(PathWatcherTest, TheResumePointIsOneBeforeTheStoredId)
{
    const struct {
        std::optional<uint64_t> stored;
        uint64_t resumeFrom;
    } cases[] = {{std::nullopt, kNow}, {0, kNow}, {kNow, kNow}, {5000, 4999}, {1, 0}};
    for (const auto& c : cases) {
        CRHelperDefaults store(data / ("defaults-" + std::to_string(c.resumeFrom)));
        if (c.stored) {
            store.setLastEventID(*c.stored);
        }
        watcher.setHelperDefaults(&store);
        EXPECT_EQ(watcher.lastEventProcessed(), c.resumeFrom);
    }
    watcher.setHelperDefaults(&defaults);
}

TEST_F(PathWatcherTest, FinishingAnEventStoresTheOldestStillPending)
{
    // Analyses held in their settle wait keep their events pending.
    const std::string a = folder("a"), b = folder("b"), c = folder("c");
    for (const std::string& path : {a, b, c}) {
        makeBusy(path);
    }
    watcher.analyzePath(a, false, 7);
    watcher.analyzePath(b, false, 3);
    watcher.analyzePath(c, false, 9);
    watcher.analyzePath(c, false, 9);  // the same event twice
    watcher.setLastEventReceived(12);
    EXPECT_EQ(watcher.pendingEvents(), (std::vector<uint64_t>{3, 7, 9, 9}));

    const struct {
        uint64_t finished, stored;
    } steps[] = {{3, 7}, {7, 9}, {9, 12}};
    for (const auto& step : steps) {
        watcher.finishedProcessingEvent(step.finished);
        EXPECT_EQ(defaults.lastEventID(), step.stored) << "after " << step.finished;
    }
    EXPECT_TRUE(watcher.pendingEvents().empty());
}

TEST_F(PathWatcherTest, EachEventIsTurnedIntoWorkByItsFlags)
{
    const std::string kept = folder("kept");
    const std::string extra = folder("extra");
    enable({kept});
    watcher.setWatchPaths(std::vector<std::string>{kept, extra});
    drainAnalyses();
    const std::string plain = folder("kept/plain"), deep = folder("kept/deep"), quiet = folder("kept/quiet");
    const struct {
        const char* name;
        std::string path;
        uint32_t flags;
        bool analysed, recursive;
    } cases[] = {
        {"a change", plain, 0, true, false},
        {"must scan", deep, Stream::kMustScanSubDirs, true, true},
        {"history done", quiet, Stream::kHistoryDone, false, false},
        {"mount", quiet, Stream::kMount, false, false},
        {"unmount", quiet, Stream::kUnmount, false, false},
        {"ids wrapped", quiet, Stream::kEventIdsWrapped, false, false},
        {"root changed and must scan", quiet, Stream::kRootChanged | Stream::kMustScanSubDirs, false, false},
    };
    uint64_t id = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++id;
        watcher.eventCallback({{c.path, c.flags, id}});
        const auto analyzer = analyzerFor(c.path);
        ASSERT_EQ(analyzer != nullptr, c.analysed);
        if (analyzer) {
            EXPECT_EQ(analyzer->isRecursive(), c.recursive);
            EXPECT_EQ(analyzer->eventID(), id);
            EXPECT_EQ(watcher.pendingEvents(), std::vector<uint64_t>{id});
        } else {
            EXPECT_TRUE(watcher.pendingEvents().empty());
        }
        // Whatever the last event of a delivery, it is the last received.
        EXPECT_EQ(watcher.lastEventReceived(), id);
        drainAnalyses();
        EXPECT_TRUE(watcher.pendingEvents().empty());
    }
    // The root change was looked at 0.1 s later: the list comes from the
    // history again.
    EXPECT_EQ(watcher.watchPaths(), (std::vector<std::string>{kept}));
}

TEST_F(PathWatcherTest, AChangeIsAnalysedAgainOnlyIfNoAnalysisUnderWayStartedAfterIt)
{
    FileSystemEventIds& ids = FileSystemEventIds::shared();
    const std::string waiting = folder("waiting");
    const std::string parent = folder("parent");
    const std::string child = folder("parent/child");
    makeBusy(waiting);
    makeBusy(parent);
    const uint64_t before = ids.issue(clock.now());
    clock.advance(1);
    // Without an event: its start counts by its start time.
    CRPathAnalyzer::startAnalyzerWithPath(waiting);
    ASSERT_TRUE(clock.waitForSleepers(1));
    // With an event: that id is its start.
    watcher.analyzePath(parent, true, before + 1000000);
    clock.advance(1);
    const uint64_t after = ids.issue(clock.now());

    const struct {
        const char* name;
        std::string path;
        uint64_t id;
        bool again;
    } cases[] = {
        {"older than the analysis's start time", waiting, before, false},
        {"newer than its start time", waiting, after, true},
        {"older than the event a deep analysis runs for", child, before + 999999, false},
        {"newer than that event", child, before + 1000001, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto pending = watcher.pendingEvents().size();
        watcher.analyzePathUnlessAnalysisStartedAfterEventId(c.path, c.id);
        EXPECT_EQ(watcher.pendingEvents().size(), pending + (c.again ? 1 : 0));
        if (c.path == waiting) {
            EXPECT_EQ(analyzerFor(waiting)->mustRecheckPathAfterCompletion(), c.again);
        } else {
            EXPECT_EQ(analyzerFor(child) != nullptr, c.again);
        }
    }
    // A path gone while an analysis covers where it was: dropped.
    const auto pending = watcher.pendingEvents().size();
    watcher.analyzePathUnlessAnalysisStartedAfterEventId(parent + "/gone", after + 5);
    EXPECT_EQ(watcher.pendingEvents().size(), pending);
    EXPECT_EQ(analyzerFor(parent + "/gone"), nullptr);
    // Gone with nothing covering it: analysed, the analysis deals with it.
    watcher.analyzePathUnlessAnalysisStartedAfterEventId(root / "nowhere", after + 6);
    EXPECT_NE(analyzerFor(root / "nowhere"), nullptr);
}

TEST_F(PathWatcherTest, AFolderIsSweptWhenItHasNoSweepIsOldOrUnfinished)
{
    const struct {
        const char* name;
        std::optional<double> sweptHoursAgo;
        uint32_t progress;
        bool due;
    } cases[] = {
        {"never swept", std::nullopt, 100, true},
        {"swept 34 hours ago, done", 34, 100, false},
        {"swept 36 hours ago, done", 36, 100, true},
        {"swept an hour ago, at 90", 1, 90, true},
    };
    watcher.setEventStreamEnabled(false);  // no sweep of its own meanwhile
    std::vector<std::string> folders;
    for (const auto& c : cases) {
        folders.push_back(folder(c.name));
    }
    enable(folders);
    // Sweep dates set in order of age, then time moves to "now".
    for (double hours : {36.0, 34.0, 1.0}) {
        for (size_t i = 0; i < std::size(cases); ++i) {
            if (cases[i].sweptHoursAgo == hours) {
                history.justSweptFolder(folders[i]);
                history.setProgressForFolder(cases[i].progress, folders[i]);
            }
        }
        clock.advance((hours == 36.0 ? 2.0 : hours == 34.0 ? 33.0 : 1.0) * kHour);
    }
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(watcher.mustSweepFolder(folders[i]), cases[i].due) << cases[i].name;
    }
}

TEST_F(PathWatcherTest, EveryStartSweepsWhatIsDueAndThenEverySeventeenHours)
{
    const std::string watched = folder("watched");
    const double sweptAt = clock.now();
    enable({watched});
    ASSERT_TRUE(watcher.watching());
    // First start: no sweep date yet, so a deep analysis of the folder.
    const auto sweep = analyzerFor(watched);
    ASSERT_NE(sweep, nullptr);
    EXPECT_TRUE(sweep->isRecursive());
    EXPECT_EQ(sweep->eventID(), 0u);
    EXPECT_TRUE(watcher.pendingEvents().empty());  // a sweep is never pending
    drainAnalyses();
    ASSERT_TRUE(history.folderSweepDate(watched).has_value());
    const double sweepDate = *history.folderSweepDate(watched);
    EXPECT_GE(sweepDate, sweptAt);
    EXPECT_LE(sweepDate, clock.now());
    EXPECT_EQ(history.progressForFolder(watched), 100u);

    // 17 and 34 hours after the sweep: not due yet. 51 hours on: due.
    for (int turn = 1; turn <= 3; ++turn) {
        clock.advance(std::max(0.0, sweepDate + turn * CRPathWatcher::kSweepInterval - clock.now()));
        EXPECT_EQ(analyzerFor(watched) != nullptr, turn == 3) << "turn " << turn;
    }
    drainAnalyses();
}

TEST_F(PathWatcherTest, TooManyAnalysesStopTheStreamUntilFewEnoughAreLeft)
{
    const std::string watched = folder("watched");
    enable({watched});
    watcher.setWatchPaths(std::vector<std::string>{watched});
    drainAnalyses();
    std::vector<std::shared_ptr<CRPathAnalyzer>> analyzers;
    auto finishOne = [&] {
        analyzers.back()->cancel();
        analyzers.back()->didFinishAnalyzing();
        analyzers.pop_back();
    };
    for (int i = 0; i < 500; ++i) {
        analyzers.push_back(CRPathAnalyzer::initWithPath(root / ("registered" + std::to_string(i))));
    }
    EXPECT_TRUE(watcher.watching());
    analyzers.push_back(CRPathAnalyzer::initWithPath(root / "one too many"));
    EXPECT_FALSE(watcher.watching());
    while (analyzers.size() > 200) {
        finishOne();
    }
    EXPECT_FALSE(watcher.watching());
    watcher.setPaused(true);
    finishOne();
    EXPECT_FALSE(watcher.watching());  // not while paused
    watcher.setPaused(false);
    EXPECT_TRUE(watcher.watching());
    while (!analyzers.empty()) {
        finishOne();
    }
}

TEST_F(PathWatcherTest, APauseLosesNoChangeAndNeedsNoRescan)
{
    const std::string watched = folder("watched");
    const std::string inside = folder("watched/inside");
    enable({watched});
    watcher.setWatchPaths(std::vector<std::string>{watched});
    drainAnalyses();
    watcher.setPaused(true);
    EXPECT_FALSE(watcher.watching());
    testfiles::writeFile(inside + "/while paused", "x");
    watcher.setPaused(false);
    ASSERT_TRUE(watcher.watching());
    deliver();
    // The change itself, not a rescan of the whole folder.
    const auto analyzer = analyzerFor(inside);
    ASSERT_NE(analyzer, nullptr);
    EXPECT_FALSE(analyzer->isRecursive());
    EXPECT_NE(analyzer->eventID(), 0u);
    EXPECT_EQ(analyzerFor(watched), nullptr);
    drainAnalyses();
    // All done: the resume point is the last event received.
    EXPECT_EQ(defaults.lastEventID(), watcher.lastEventReceived());
}

TEST_F(PathWatcherTest, ARestartFromAStoredIdRescansEachFolderAndStoresWhereItGotTo)
{
    const std::string one = folder("one"), two = folder("two");
    defaults.setLastEventID(5000);  // left by an earlier run
    watcher.setHelperDefaults(&defaults);
    enable({one, two});
    ASSERT_TRUE(watcher.watching());
    clock.advance(0);  // history is delivered without waiting
    // The sweep of the new folders runs first; the rescan asked for by the
    // stream follows each of them (the kernel has no history to replay).
    for (const std::string& path : {one, two}) {
        const auto analyzer = analyzerFor(path);
        ASSERT_NE(analyzer, nullptr) << path;
        EXPECT_EQ(analyzer->eventID(), 0u);
        EXPECT_TRUE(analyzer->mustRecheckPathAfterCompletion());
        EXPECT_TRUE(analyzer->recheckMustBeRecursive());
        EXPECT_GT(analyzer->eventIDForRecheck(), 5000u);  // new ids stay above the stored one
    }
    EXPECT_EQ(watcher.pendingEvents().size(), 2u);
    drainAnalyses();
    EXPECT_TRUE(watcher.pendingEvents().empty());
    EXPECT_EQ(defaults.lastEventID(), watcher.lastEventReceived());
    EXPECT_GT(watcher.lastEventReceived(), 5000u);
}

TEST_F(PathWatcherTest, AWatchedFolderRenamedIsFollowedToItsNewName)
{
    const std::string before = folder("before");
    enable({before});
    watcher.setWatchPaths(history.folders());
    drainAnalyses();
    const std::string after = root / "after";
    ASSERT_EQ(::rename(before.c_str(), after.c_str()), 0);
    deliver();
    clock.advance(CRPathWatcher::kRenameDelay);
    EXPECT_EQ(watcher.watchPaths(), (std::vector<std::string>{after}));
    EXPECT_TRUE(watcher.watching());
    // The stream now follows the new place.
    drainAnalyses();
    testfiles::writeFile(after + "/new", "x");
    deliver();
    EXPECT_NE(analyzerFor(after), nullptr);
}

TEST_F(PathWatcherTest, WatchingNothingCancelsTheAnalysesAndStopsTheStream)
{
    const std::string watched = folder("watched");
    for (int i = 0; i < 50; ++i) {
        folder("watched/" + std::to_string(i));
    }
    const size_t instancesBefore = inotifyInstances();
    const struct {
        const char* name;
        std::optional<std::vector<std::string>> list;
        bool pausedFirst;
    } cases[] = {
        {"the helper switched off", std::nullopt, false},
        {"the last folder removed", std::vector<std::string>{}, false},
        {"switched off while paused", std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        makeBusy(watched);
        watcher.setWatchPaths(std::vector<std::string>{watched});
        ASSERT_TRUE(watcher.watching());
        EXPECT_EQ(inotifyInstances(), instancesBefore + 1);
        const auto sweep = analyzerFor(watched);
        ASSERT_NE(sweep, nullptr);
        watcher.setPaused(c.pausedFirst);
        watcher.setWatchPaths(c.list);
        EXPECT_TRUE(sweep->isCancelled());
        EXPECT_FALSE(watcher.watching());
        // Nothing watched, nothing kept in the kernel: no instance, no watch.
        EXPECT_EQ(inotifyInstances(), instancesBefore);
        watcher.setPaused(false);
        EXPECT_EQ(inotifyInstances(), instancesBefore);
        drainAnalyses();
        // A cancelled analysis never counts as a sweep.
        EXPECT_FALSE(history.folderSweepDate(watched).has_value());
    }
}

}  // namespace
