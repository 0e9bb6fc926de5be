/*
 * Exercises the life of a path analysis: starting, merging repeated requests, waiting for a folder
 * to settle, walking it, handing files to the compressor and reporting the finish. The fixture
 * puts its own clock and compressor in the place of the shared ones and keeps the walks on the
 * shared scheduler's analysis queue. Nothing moves by itself: tests advance the clock, drain the
 * queues and pump pending reports, then compare the delegate's log. Analyzers and queued files
 * must be gone before the fixture takes its compressor and clock away. A derived fixture lets
 * files pass through the queue uncompressed, to test the limits on outstanding files.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "BVHFSCompressedFileRepresentation.h"
#include "CRCompressor.h"
#include "HFSFileLayer.h"
#include "CRFailedFiles.h"
#include "CRFileInProcessWatchdog.h"
#include "CRMessageNames.h"
#include "CRPathAnalyzer.h"
#include "CRPathAnalyzerDelegate.h"
#include "CRPathWatcher.h"
#include "CRScheduler.h"
#include "CRSteppedClock.h"
#include "CompressedFiles.h"
#include "PipelineSupport.h"
#include "StringAdditions.h"
#include "TemporaryFolder.h"

using pipeline::pumpUntil;

namespace {


// Writes down every call, in order, as "kind path [detail]".
class RecordingDelegate : public CRPathAnalyzerDelegate {
public:
    void analyzerWillIgnoreRedundantEvent(CRPathAnalyzer*, uint64_t eventID, const std::string& path) override
    {
        // The event number comes last, as in "ignore /r 101", so a test can tell which request was
        // displaced.
        add("ignore " + path + " " + std::to_string(eventID));
    }
    void analyzerDidFinishAnalyzingPath(CRPathAnalyzer*, const std::string& path, bool recursively) override
    {
        add("analyzed " + path + (recursively ? " deep" : ""));
    }
    void analyzerCompressorDidProcessFile(CRPathAnalyzer*, const std::string& file) override
    {
        add("file " + file);
    }
    void analyzerCompressorDidFinishCompressingPath(CRPathAnalyzer* analyzer, const std::string& path,
                                                   bool recursively) override
    {
        // add() takes the same mutex and releases it on return. It has to come before the lock
        // below, because std::mutex is not recursive and locking it twice on one thread would hang
        // or worse.
        add("finished " + path + (recursively ? " deep" : ""));
        std::lock_guard lock(mutex);
        finishedEvents.push_back(analyzer->eventID());
    }
    std::vector<std::string> calls()
    {
        std::lock_guard lock(mutex);
        return log;
    }
    // Matches by the start of the entry: "finished" counts deep and shallow finishes together, and
    // "file" does not catch "finished", as they part at the third letter. A prefix that ends in a
    // path also matches longer paths, so "file /r/f1" would count /r/f10.
    size_t countOf(const std::string& prefix)
    {
        std::lock_guard lock(mutex);
        return size_t(std::count_if(log.begin(), log.end(), [&](const std::string& call) {
            return call.rfind(prefix, 0) == 0;
        }));
    }
    // The event number of each finished analysis, in order, read from the analyzer at that moment.
    // Tests read the list without the lock, so they do it only once everything has settled.
    std::vector<uint64_t> finishedEvents;

private:
    void add(std::string call)
    {
        std::lock_guard lock(mutex);
        log.push_back(std::move(call));
    }
    std::mutex mutex;
    std::vector<std::string> log;
};

// A watched temporary folder, a compressor of the test's own in the shared
// one's place, and a clock far enough ahead that every file has settled.
class PathAnalyzerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        pipeline::ensureApplication();
        CRClock::setCurrent(&clock);
        CRFailedFiles::shared().forgetAll();
        CRPathWatcher::sharedWatcher().setWatchPaths(std::vector<std::string>{root});
        CRCompressor::Services services;
        services.loads = &loads.handler();
        services.watchdog = &watchdog;
        services.scheduler = &scheduler;
        // Savings are dropped here, so no test changes a total outside the fixture.
        services.addSavings = [](uint64_t, const std::string&) {};
        services.useSeamlessFileSwitch = [] { return true; };
        // Goes through the virtual isWatching(), which is how a derived fixture changes the
        // compressor's view of a file without building another compressor.
        services.isWatchingFolderForPath = [this](const std::string& path) { return isWatching(path); };
        compressor = std::make_unique<CRCompressor>(services);
        CRCompressor::setSharedCompressorForTesting(compressor.get());
    }
    // Cancelled analyzers still need the clock and the compressor to reach their finish, so both
    // stay in place until things have settled. The shared pointer is cleared before the compressor
    // is destroyed, or it would dangle, and the clock, a member of the fixture, is uninstalled
    // last.
    void TearDown() override
    {
        for (const auto& analyzer : CRPathAnalyzer::allAnalyzers()) {
            analyzer->cancel();
        }
        settleEverything();
        EXPECT_EQ(CRPathAnalyzer::analyzersCount(), 0u);
        CRCompressor::setSharedCompressorForTesting(nullptr);
        compressor.reset();
        CRPathWatcher::sharedWatcher().setWatchPaths(std::nullopt);
        CRClock::setCurrent(nullptr);
    }

    virtual bool isWatching(const std::string& path)
    {
        return CRPathWatcher::sharedWatcher().isWatchingFolderForPath(path);
    }
    // Moves time on until no analysis runs and nothing waits for compression.
    void settleEverything()
    {
        // Pumping comes first, so that reports already waiting are counted before the check. A
        // settle wait of 26 seconds passes in about 26 rounds. After 400 rounds the loop gives up
        // without a failure, so callers check the result themselves.
        for (int round = 0; round < 400; ++round) {
            pipeline::pumpPending();
            if (CRPathAnalyzer::analyzersCount() == 0 && compressor->queuedCount() == 0 &&
                compressor->inFlightCount() == 0) {
                return;
            }
            clock.advance(1.0);
            pipeline::drain(CRScheduler::sharedScheduler().analysisQueue(), 50);
            pipeline::drain(scheduler.compressionQueue(), 50);
        }
    }
    // The name may hold a folder, as in "sub/inner", but that folder must exist already.
    std::string file(const std::string& name, size_t size = 20000)
    {
        const std::string path = root + "/" + name;
        testfiles::writeFile(path, testfiles::compressibleBytes(size));
        return path;
    }
    // Makes one level only: "b" has to be made before "b/c".
    std::string makeFolder(const std::string& name)
    {
        const std::string path = root + "/" + name;
        ::mkdir(path.c_str(), 0755);
        return path;
    }
    // The folder's contents changed this long ago.
    void touchFolder(const std::string& folder, double secondsAgo)
    {
        // Counts back from the test clock, not the wall clock. The fraction is cut off, so at
        // 1000.7 a folder touched 5 seconds ago gets 995. Call this after the folder's entries are
        // made, since adding one sets the folder's time anew.
        const double when = clock.now() - secondsAgo;
        struct timespec times[2] = {{time_t(when), 0}, {time_t(when), 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, folder.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    }

    TemporaryFolder folder;
    // The watchdog's record file lives apart from the watched folder, so walks of root meet only
    // what a test put there.
    TemporaryFolder records;
    // Depends on folder being declared before it, since members are initialized in the order of
    // declaration. The canonical form lets tests compare paths as plain strings.
    std::string root = stringByCanonicalizingPath(folder.path());
    CRSteppedClock clock{pipeline::wallClock() + 100};
    pipeline::ScriptedLoads loads;
    CRFileInProcessWatchdog watchdog{records / "inprocess.cr"};
    CRScheduler scheduler;
    // Declared after the loads, watchdog and scheduler it holds pointers to, so it would also be
    // destroyed before them.
    std::unique_ptr<CRCompressor> compressor;
    RecordingDelegate delegate;
};

// Trailing and doubled slashes and dot parts vanish, and ".." removes the part before it:
// /a/c/../b becomes /a/b. Going up from the root stays at the root.
TEST(PathAnalyzerPaths, NormalizedForms)
{
    const struct {
        const char* given;
        const char* normalized;
    } cases[] = {
        {"/a/b/", "/a/b"}, {"/a//b", "/a/b"}, {"/a/./b", "/a/b"}, {"/a/c/../b", "/a/b"}, {"/", "/"}, {"/..", "/"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CRPathAnalyzer::normalizePath(c.given), c.normalized) << c.given;
    }
}

TEST_F(PathAnalyzerTest, OneAnalyzerPerPathAndOneReanalysisForAllLaterEvents)
{
    touchFolder(root, 5);  // the walk waits 26 s for the folder to settle
    // Started with a trailing slash and asked for again without it below: the lookup goes by the
    // normalized path, so both mean the same analyzer.
    const auto first = CRPathAnalyzer::startAnalyzerWithPath(root + "/", false, &delegate, 100);
    ASSERT_TRUE(first);
    // Once the walk is asleep the analyzer stays alive until the clock moves, so the requests that
    // follow all meet a running analysis.
    ASSERT_TRUE(clock.waitForSleepers(1));
    EXPECT_EQ(clock.lastSleep(), 26.0);
    EXPECT_EQ(CRPathAnalyzer::startAnalyzerWithPath(root, false, &delegate, 100), first);
    EXPECT_FALSE(first->mustRecheckPathAfterCompletion()) << "the same event again";
    const struct {
        uint64_t event;
        bool recursive;
        std::vector<std::string> ignored;
    } requests[] = {
        {101, false, {}},
        {102, true, {"ignore " + root + " 101"}},
        {103, false, {"ignore " + root + " 102"}},
    };
    for (const auto& r : requests) {
        // The ignore goes to the delegate of the request that causes it.
        RecordingDelegate requester;
        // Only one later event is kept. 101 displaces nothing, 102 displaces 101, and 103
        // displaces 102, so the last two requesters are each told of the event before their own.
        // The requester is gone after each turn, so the re-analysis has to report to the first
        // delegate.
        EXPECT_EQ(CRPathAnalyzer::startAnalyzerWithPath(root, r.recursive, &requester, r.event), first);
        EXPECT_EQ(requester.calls(), r.ignored);
        EXPECT_EQ(first->eventIDForRecheck(), r.event);
    }
    // Recursion sticks once asked for: 102 wanted it and 103 did not, yet the re-analysis is deep.
    // The analysis under way keeps its own event and depth.
    EXPECT_TRUE(first->recheckMustBeRecursive());
    EXPECT_EQ(first->eventID(), 100u);
    EXPECT_FALSE(first->isRecursive());
    settleEverything();
    // Four distinct events lead to two analyses: 100, then one for 103 that covers 101 and 102 as
    // well.
    EXPECT_EQ(delegate.finishedEvents, (std::vector<uint64_t>{100, 103}));
    EXPECT_EQ(delegate.calls(), (std::vector<std::string>{"analyzed " + root, "finished " + root,
                                                          "analyzed " + root + " deep",
                                                          "finished " + root + " deep"}));
}

TEST_F(PathAnalyzerTest, AnExcludedPathFinishesInsideTheStart)
{
    pipeline::MessageCounter started(CRMessageNames::kAnalysisStarted);
    pipeline::MessageCounter ended(CRMessageNames::kAnalysisEnded);
    const auto analyzer = CRPathAnalyzer::startAnalyzerWithPath("/etc/crambler-never", true, &delegate, 7);
    ASSERT_TRUE(analyzer);
    // Both reports are in the log before anything is pumped, so they were made within the start
    // call. The returned pointer is still valid although the analyzer is no longer registered.
    EXPECT_EQ(delegate.calls(), (std::vector<std::string>{"analyzed /etc/crambler-never deep",
                                                          "finished /etc/crambler-never deep"}));
    EXPECT_EQ(CRPathAnalyzer::analyzerForPath("/etc/crambler-never"), nullptr);
    EXPECT_EQ(started.count(), 1u);
    EXPECT_EQ(ended.count(), 1u);
}

TEST_F(PathAnalyzerTest, AnEmptyFolderFinishesRightAfterItsWalk)
{
    // The folder was made at wall-clock time, about 100 seconds behind the test clock, so no
    // settle wait holds up the walk and the clock need not move.
    const auto analyzer = CRPathAnalyzer::startAnalyzerWithPath(root, true, &delegate);
    ASSERT_TRUE(pumpUntil([&] { return delegate.countOf("finished") == 1; }));
    EXPECT_EQ(delegate.calls(), (std::vector<std::string>{"analyzed " + root + " deep", "finished " + root + " deep"}));
    EXPECT_EQ(analyzer->totalFilesToCompress(), 0u);
    EXPECT_EQ(CRPathAnalyzer::analyzersCount(), 0u);
}

TEST_F(PathAnalyzerTest, CancellingDuringTheSettleWaitWalksNothing)
{
    // The file comes before touchFolder, because creating it would make the folder look freshly
    // changed.
    file("would-be-eligible");
    touchFolder(root, 5);
    const auto analyzer = CRPathAnalyzer::startAnalyzerWithPath(root, false, &delegate, 1);
    ASSERT_TRUE(clock.waitForSleepers(1));
    CRPathAnalyzer::startAnalyzerWithPath(root, false, &delegate, 2);  // asks for a re-analysis
    // The cancel precedes the advance, so the walk wakes up already cancelled. It still reports
    // both its end and its finish, once each.
    analyzer->cancel();
    clock.advance(26);
    ASSERT_TRUE(pumpUntil([&] { return delegate.countOf("finished") == 1; }));
    // Gives the requested re-analysis time to appear. The log below still holds one pair of
    // reports, so the cancel dropped that request too.
    settleEverything();
    EXPECT_EQ(analyzer->pathsExamined(), 0u);
    EXPECT_EQ(delegate.calls(), (std::vector<std::string>{"analyzed " + root, "finished " + root}));
    EXPECT_EQ(compressor->compressionAttempts(), 0u);
}

TEST_F(PathAnalyzerTest, AnalyzersOfAPathAndOfItsWatchedFolder)
{
    const std::string b = makeFolder("b");
    const std::string bc = makeFolder("bc");
    const std::string c = makeFolder("b/c");
    // Done when all three exist, since making b/c changes the time of b.
    for (const std::string& path : {b, bc, c}) {
        touchFolder(path, 5);
    }
    const auto deep = CRPathAnalyzer::startAnalyzerWithPath(b, true);
    const auto shallow = CRPathAnalyzer::startAnalyzerWithPath(c, false);
    // Both walks must be asleep here, or an analyzer could finish and leave the register during
    // the lookups.
    ASSERT_TRUE(clock.waitForSleepers(2));
    const struct {
        std::string path;
        std::set<CRPathAnalyzer*> found;
    } cases[] = {
        {b, {deep.get()}},
        {c, {deep.get(), shallow.get()}},
        {c + "/d", {deep.get()}},
        {bc, {deep.get()}},  // a plain string prefix
        {root, {}},
    };
    // A deep analysis covers what lies below its path, a shallow one only the path itself: b/c is
    // found through both, b/c/d through the deep one alone. The root lies above both and finds
    // neither.
    for (const auto& k : cases) {
        SCOPED_TRACE(k.path);
        std::set<CRPathAnalyzer*> found;
        for (const auto& analyzer : CRPathAnalyzer::copyAnalyzersForPath(k.path)) {
            found.insert(analyzer.get());
        }
        EXPECT_EQ(found, k.found);
    }
    // Asked by watched folder instead of by path, the root does find both.
    EXPECT_EQ(CRPathAnalyzer::copyAnalyzersForWatchedPath(root).size(), 2u);
    EXPECT_EQ(deep->watchedPath(), root);
}

TEST_F(PathAnalyzerTest, WhatTheWalkEntersAndHowFilesAreNamed)
{
    const std::string top = file("top");
    const std::string sub = makeFolder("sub");
    const std::string inSub = file("sub/inner");
    const std::string generated = makeFolder("build");
    file("build/product");
    ASSERT_EQ(::lsetxattr(generated.c_str(), "user.com.apple.XcodeGenerated", "", 0, 0), 0);
    TemporaryFolder elsewhere;
    testfiles::writeFile(elsewhere / "outside", testfiles::compressibleBytes(20000));
    // One link leads out of the tree and one back to its top. Following the first would hand over
    // "outside"; following the second would walk the same files again.
    ASSERT_EQ(::symlink(elsewhere.path().c_str(), (root + "/linked-folder").c_str()), 0);
    ASSERT_EQ(::symlink(root.c_str(), (root + "/root-link").c_str()), 0);
    // The shallow walk stops at the top level. The deep one also enters sub, but neither build,
    // marked by its attribute, nor the links. Starting at the marked folder itself yields nothing
    // either.
    const struct {
        std::string path;
        bool recursive;
        std::set<std::string> handedOver;
    } cases[] = {
        {root, false, {top}},
        {root, true, {top, inSub}},
        {generated, true, {}},
        {root + "/root-link/sub", false, {inSub}},  // under its resolved path
    };
    // Paused, so handed-over files stay in the queue where they can be compared.
    compressor->pauseCompression();
    for (const auto& k : cases) {
        SCOPED_TRACE(k.path + (k.recursive ? " deep" : ""));
        RecordingDelegate seen;
        CRPathAnalyzer::startAnalyzerWithPath(k.path, k.recursive, &seen);
        ASSERT_TRUE(pumpUntil([&] { return seen.countOf("analyzed") == 1; }));
        const auto queued = compressor->queuedPaths();
        EXPECT_EQ(std::set<std::string>(queued.begin(), queued.end()), k.handedOver);
        // Dropped unprocessed, so the next case meets the same files.
        CRPathWatcher::sharedWatcher().setWatchPaths(std::vector<std::string>{});
        // With no folder watched, each queued file counts as unwatched and is dropped. Dropped
        // files are still reported to the analysis, which is what lets it finish; the watch list
        // is then restored for the next case.
        compressor->removeFilesNoLongerBeingWatched();
        CRPathWatcher::sharedWatcher().setWatchPaths(std::vector<std::string>{root});
        ASSERT_TRUE(pumpUntil([&] { return seen.countOf("finished") == 1; }));
        pipeline::pumpPending();  // reports queued behind the finish
        EXPECT_EQ(seen.countOf("file"), k.handedOver.size());
    }
    EXPECT_EQ(compressor->compressionAttempts(), 0u);
}

TEST_F(PathAnalyzerTest, AFileOfTwoAnalysesIsReportedOnceAndCountedByBoth)
{
    const std::string sub = makeFolder("sub");
    const std::string shared = file("sub/shared");
    compressor->pauseCompression();
    RecordingDelegate parent;
    RecordingDelegate child;
    const auto deep = CRPathAnalyzer::startAnalyzerWithPath(root, true, &parent);
    const auto shallow = CRPathAnalyzer::startAnalyzerWithPath(sub, false, &child);
    // Both walks list the file before either hands it over (on the main thread).
    CRScheduler::sharedScheduler().waitForAnalysisQueue();
    EXPECT_EQ(deep->filesToCompress(), std::vector<std::string>{shared});
    EXPECT_EQ(shallow->filesToCompress(), std::vector<std::string>{shared});
    ASSERT_TRUE(pumpUntil([&] { return parent.countOf("analyzed") + child.countOf("analyzed") == 2; }));
    // Both analyses hand over the same path, and the queue keeps one entry for it.
    EXPECT_EQ(compressor->queuedPaths(), std::vector<std::string>{shared});
    // This count carries over from earlier analyses of the folder, so only the difference is
    // compared: one file, counted once by each of two analyses, makes 2.
    const uint32_t before = CRPathAnalyzer::processedFilesForWatchedFolder(root);
    compressor->resumeCompression();
    settleEverything();
    EXPECT_EQ(parent.countOf("file " + shared), 1u);
    EXPECT_EQ(child.countOf("file " + shared), 1u);
    EXPECT_EQ(parent.countOf("finished"), 1u);
    EXPECT_EQ(child.countOf("finished"), 1u);
    EXPECT_EQ(CRPathAnalyzer::processedFilesForWatchedFolder(root) - before, 2u);
    // The sum is tested because either analysis may hand the file over first. Only one of them has
    // it in its total, though both are told when it is done.
    EXPECT_EQ(deep->totalFilesToCompress() + shallow->totalFilesToCompress(), 1u);
    EXPECT_EQ(compressor->compressionAttempts(), 1u);
    EXPECT_EQ(CRPathAnalyzer::seenFilesForWatchedFolder("/never-watched"), 0u);
}

TEST_F(PathAnalyzerTest, ASwapCutShortIsRepairedNotCompressed)
{
    const std::string path = file("interrupted", 200000);
    ASSERT_TRUE(BVHFSCompressedFileRepresentation::compressInPlacePath(path));
    // Compressing and then clearing the flags leaves the state of a swap that stopped before its
    // last step.
    ASSERT_EQ(HFSFileLayer::current().setFlags(path, 0), 0);  // image and header, no flag
    CRPathAnalyzer::startAnalyzerWithPath(root, false, &delegate);
    ASSERT_TRUE(pumpUntil([&] { return delegate.countOf("finished") == 1; }));
    // The analysis can finish before the repair has run on the compression queue, so the file's
    // state means something only after this drain.
    ASSERT_TRUE(pipeline::drain(scheduler.compressionQueue()));
    EXPECT_EQ(compressedfiles::stateOf(path), compressedfiles::State::Plain);
    EXPECT_EQ(compressedfiles::contentsOf(path), testfiles::compressibleBytes(200000));
    // The repair counts neither as a compression attempt nor as a processed file of the analysis.
    EXPECT_EQ(compressor->compressionAttempts(), 0u);
    EXPECT_EQ(delegate.countOf("file"), 0u);
}

// Accepts every file but reports each at once as no longer watched, so the
// queue moves without compressing.
class BackPressureTest : public PathAnalyzerTest {
protected:
    bool isWatching(const std::string& path) override
    {
        std::lock_guard lock(askedMutex);
        // insert() tells whether the path is new: the first question about /r/f0 gets true, which
        // lets it into the queue, and each later one gets false, which drops it from there.
        return asked.insert(path).second;
    }
    std::mutex askedMutex;
    std::set<std::string> asked;
};

TEST_F(BackPressureTest, TheWalkHandsOverAtAThousandAndWaitsBelowEightHundred)
{
    for (int i = 0; i < 2500; ++i) {
        testfiles::writeFile(root + "/f" + std::to_string(i), std::string(4096, 'x'));
    }
    const auto analyzer = CRPathAnalyzer::startAnalyzerWithPath(root, false, &delegate);
    size_t mostOutstanding = 0;
    size_t mostQueued = 0;
    // Each turn waits until the walk has ended or has filled up again, then moves the compressor
    // by one tick. A walk that stalls fails at the pumpUntil instead of looping on.
    while (delegate.countOf("finished") == 0) {
        ASSERT_TRUE(pumpUntil([&] {
            return delegate.countOf("analyzed") == 1 ||
                   (analyzer->remainingFilesToCompress() >= CRPathAnalyzer::kResumeThreshold &&
                    compressor->queuedCount() > 0);
        }));
        // Measured before the tick, when the count is at its highest for this turn. The peak must
        // be exactly the hand-over threshold: less would mean the walk stopped early, more that it
        // did not wait.
        mostOutstanding = std::max<size_t>(mostOutstanding, analyzer->remainingFilesToCompress());
        mostQueued = std::max(mostQueued, compressor->queuedCount());
        clock.advance(CRCompressor::kTickDelay);
        ASSERT_TRUE(pipeline::drain(scheduler.compressionQueue()));
    }
    EXPECT_EQ(mostOutstanding, CRPathAnalyzer::kHandOverThreshold);
    EXPECT_LE(mostQueued, CRPathAnalyzer::kHandOverThreshold);
    // Waiting must not lose or repeat files: 2500 were written, 2500 handed over and 2500
    // reported.
    EXPECT_EQ(analyzer->totalFilesToCompress(), 2500u);
    EXPECT_EQ(delegate.countOf("file"), 2500u);
}

TEST_F(BackPressureTest, ACancelJustBeforeAHandOverEndsTheWalkWithoutWaiting)
{
    for (int i = 0; i < 1200; ++i) {
        testfiles::writeFile(root + "/f" + std::to_string(i), std::string(4096, 'x'));
    }
    // The folder is given up the moment the walk reaches its first round.
    std::atomic<int> rounds{0};
    // Runs as the walk is about to hand over, so the cancel falls between listing the files and
    // passing them on. 1200 files exceed the thousand of one round, so a walk that ignored the
    // cancel would come here again.
    CRPathAnalyzer::setHandOverHookForTesting([&](CRPathAnalyzer& analyzer) {
        ++rounds;
        analyzer.cancel();
    });
    const auto analyzer = CRPathAnalyzer::startAnalyzerWithPath(root, false, &delegate);
    const bool finished = pumpUntil([&] { return delegate.countOf("finished") == 1; });
    // Cleared before the assertion that may leave the test, because the hook refers to a local
    // variable.
    CRPathAnalyzer::setHandOverHookForTesting({});
    ASSERT_TRUE(finished) << "the walk waits for reports on files it never handed over";
    EXPECT_EQ(rounds.load(), 1);
    // Files listed but not handed over must not count as outstanding, since no report would ever
    // bring that number down.
    EXPECT_EQ(analyzer->totalFilesToCompress(), 0u);
    EXPECT_EQ(analyzer->remainingFilesToCompress(), 0u);
    EXPECT_EQ(compressor->queuedCount(), 0u);
    EXPECT_EQ(CRPathAnalyzer::analyzersCount(), 0u);
}

}  // namespace
