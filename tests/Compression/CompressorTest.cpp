/*
 * Drives a CRCompressor through its whole cycle: paths are handed over and queued, a timer forms a
 * batch, the compression queue works through it, and a message per file reports the result. Time
 * comes from a CRSteppedClock and the load from a script, so a test decides when a tick or a load
 * wait ends. Work runs on the scheduler's queue while messages arrive through the event loop,
 * hence the recurring order of advancing the clock, pumping until the messages are there, draining
 * the queue and pumping again. Clock, watch paths, failed files and the engine's step hook are
 * shared by the whole process, so each test has to set or clear what it uses.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "CRCompressor.h"
#include "CRExtendedAttributesHelper.h"
#include "CRFailedFiles.h"
#include "CRFileInProcessWatchdog.h"
#include "CRMessageNames.h"
#include "CRNotificationCenter.h"
#include "CRPathWatcher.h"
#include "CRScheduler.h"
#include "CRSteppedClock.h"
#include "CompressedFiles.h"
#include "HFSFileLayer.h"
#include "PipelineSupport.h"
#include "TemporaryFolder.h"

using compressedfiles::State;
using compressedfiles::stateOf;
using pipeline::CompressedMessages;
using pipeline::pumpUntil;

namespace {

// A compressor of its own over a watched temporary folder, stepped time,
// scripted loads and a recorded list of savings.
class CompressorTest : public ::testing::Test {
protected:
    // The process-wide state is set before the compressor is created, so the compressor starts
    // with the stepped clock, an empty list of failures and a watched folder.
    void SetUp() override
    {
        pipeline::ensureApplication();
        CRClock::setCurrent(&clock);
        CRFailedFiles::shared().forgetAll();
        CRPathWatcher::sharedWatcher().setWatchPaths(std::vector<std::string>{folder.path()});
        CRCompressor::Services services;
        services.loads = &loads.handler();
        services.watchdog = &watchdog;
        services.scheduler = &scheduler;
        // Adds to the entry instead of setting it, so a saving booked twice would show as a wrong
        // total. The lock is there because bookings come from the compressor's work while the map
        // belongs to the test.
        services.addSavings = [this](uint64_t bytes, const std::string& path) {
            std::lock_guard lock(savingsMutex);
            savings[path] += bytes;
        };
        // Reads the flag at each call, so a test can change the setting after the compressor
        // exists.
        services.useSeamlessFileSwitch = [this] { return seamless.load(); };
        compressor = std::make_unique<CRCompressor>(services);
        messages = std::make_unique<CompressedMessages>(compressor.get());
    }
    // The order matters. Pausing keeps new batches from starting, the clock then frees a worker
    // asleep in a load wait, and only after that can the drain finish. The messages observer is
    // built on the compressor and goes before it, and the global clock is reset because it points
    // at a member of this fixture.
    void TearDown() override
    {
        compressor->pauseCompression();
        clock.advance(1000);  // frees a load wait, if one is left
        pipeline::drain(scheduler.compressionQueue());
        pipeline::pumpPending();
        messages.reset();
        compressor.reset();
        CRPathWatcher::sharedWatcher().setWatchPaths(std::nullopt);
        CRClock::setCurrent(nullptr);
    }

    std::string plainFile(const std::string& name, size_t size = 200000)
    {
        const std::string path = folder / name;
        testfiles::writeFile(path, testfiles::compressibleBytes(size));
        return path;
    }
    // Moves time past the tick and waits until the batch it formed is done.
    void runTick(size_t messagesExpected)
    {
        // messagesExpected is the total since SetUp and not the number for this tick, so a second
        // tick in the same test has to count the earlier messages too.
        clock.advance(CRCompressor::kTickDelay);
        // A failed assertion here leaves only this helper; the calling test goes on with its own
        // checks.
        ASSERT_TRUE(pumpUntil([&] { return messages->count() >= messagesExpected; }));
        pipeline::drain(scheduler.compressionQueue());
        pipeline::pumpPending();
    }

    // Two folders, so that the watchdog's record file lies outside the watched one and does not
    // mix with the files under test.
    TemporaryFolder folder;
    TemporaryFolder records;
    CRSteppedClock clock;
    pipeline::ScriptedLoads loads;
    CRFileInProcessWatchdog watchdog{records / "inprocess.cr"};
    CRScheduler scheduler;
    std::unique_ptr<CRCompressor> compressor;
    std::unique_ptr<CompressedMessages> messages;
    std::mutex savingsMutex;
    std::map<std::string, uint64_t> savings;
    std::atomic<bool> seamless{true};
};

// Paths to files that do not exist. Each fails at once but still takes its place in a batch and
// gives a message, so large batches can be counted without compressing anything.
std::vector<std::string> missingPaths(const TemporaryFolder& folder, size_t count)
{
    std::vector<std::string> paths;
    for (size_t i = 0; i < count; ++i) {
        paths.push_back(folder / ("gone-" + std::to_string(i)));
    }
    return paths;
}

TEST_F(CompressorTest, BatchesOfFiftyEachFiveSecondsAfterThePreviousEnded)
{
    // Full batches come first and the remainder last: 120 files leave 70 in the queue after the
    // first batch, 20 after the second and none after the third.
    const struct {
        size_t files;
        std::vector<size_t> batches;
    } cases[] = {{120, {50, 50, 20}}, {50, {50}}, {51, {50, 1}}, {1, {1}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.files);
        // Counts from zero for each row, whereas the fixture's own counter keeps adding up through
        // all of them.
        CompressedMessages seen(compressor.get());
        EXPECT_EQ(compressor->addFilesToCompress(missingPaths(folder, c.files)), c.files);
        pipeline::pumpPending();
        size_t done = 0;
        for (size_t batch : c.batches) {
            EXPECT_EQ(clock.delayOfNextTimer(), CRCompressor::kTickDelay);
            // Stops a hundredth of a second short, where nothing may have begun, and then steps
            // over the edge.
            clock.advance(CRCompressor::kTickDelay - 0.01);
            EXPECT_EQ(seen.count(), done) << "a batch began before its 5 s were up";
            clock.advance(0.01);
            // Checked before any pumping: the tick takes the batch out of the queue as it fires,
            // so the count drops even though its files are not finished.
            EXPECT_EQ(compressor->queuedCount(), c.files - done - batch);
            ASSERT_TRUE(pumpUntil([&] { return seen.count() == done + batch; }));
            pipeline::drain(scheduler.compressionQueue());
            // The next timer is armed when the batch has ended and not when it began, so the loop
            // may look for the new delay only after the last file is off the in-flight count.
            ASSERT_TRUE(pumpUntil([&] { return compressor->inFlightCount() == 0; }));
            pipeline::pumpPending();
            done += batch;
        }
        // With an empty queue no further tick is armed.
        EXPECT_EQ(clock.pendingTimers(), 0u);
        EXPECT_EQ(compressor->queuedCount(), 0u);
    }
}

TEST_F(CompressorTest, EveryHandOverPostponesTheFirstBatch)
{
    const auto paths = missingPaths(folder, 4);
    for (const std::string& path : paths) {
        compressor->addFilesToCompress({path});
        pipeline::pumpPending();
        // Four seconds is less than the tick's five, so each new path pushes the batch back. The
        // paths arrive at 0, 4, 8 and 12 seconds, and at 16 nothing has started.
        clock.advance(4.0);
    }
    EXPECT_EQ(messages->count(), 0u);
    EXPECT_EQ(compressor->queuedCount(), 4u);
    runTick(4);
    EXPECT_EQ(messages->count(), 4u);
}

TEST_F(CompressorTest, WhatIsQueuedAndWhatIsAnnounced)
{
    pipeline::MessageCounter started(CRMessageNames::kCompressionStarted);
    pipeline::MessageCounter ended(CRMessageNames::kCompressionEnded);
    const std::string a = folder / "a";
    const std::string outside = "/nonexistent-folder-of-no-watch/x";
    // The rows build on one another: the third finds the path queued by the second. A call with
    // any path in it gives one status message even if nothing is queued, while an empty call gives
    // none.
    const struct {
        const char* name;
        std::vector<std::string> files;
        uint64_t queued;
        size_t statusMessages;
    } cases[] = {
        {"nothing", {}, 0, 0},
        {"one path twice in one call", {a, a}, 1, 1},
        {"a path already queued", {a}, 0, 1},
        {"a path outside every watched folder", {outside}, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Started and ended are added together, because the table fixes how many messages a call
        // causes and not which of the two it is.
        const size_t before = started.count() + ended.count();
        EXPECT_EQ(compressor->addFilesToCompress(c.files), c.queued);
        pipeline::pumpPending();
        EXPECT_EQ(started.count() + ended.count() - before, c.statusMessages);
    }
    EXPECT_TRUE(compressor->isFileInProcess(a));
    EXPECT_FALSE(compressor->isFileInProcess(outside));
    EXPECT_EQ(compressor->queuedCount(), 1u);
    runTick(1);
    EXPECT_GE(ended.count(), 1u);
}

TEST_F(CompressorTest, LoadsAreWidenedToDoubleBeforeTheComparison)
{
    // The nearest float to 0.7 is about 0.69999999, just below the limit as a double, and the
    // nearest to 0.85 is about 0.85000002, just above it. Compared as floats, both would equal
    // their limits and behave alike; only the widening makes one pass and the other hold.
    const struct {
        const char* name;
        uint32_t busy;    // of 100 processor ticks
        uint64_t bytes;   // of 10000 bytes
        bool held;
    } cases[] = {
        {"processor at the float nearest 0.7 passes", 70, 0, false},
        {"processor at 0.71 holds", 71, 0, true},
        {"disk at the float nearest 0.85 holds", 0, 8500, true},
        {"disk at 0.84 passes", 0, 8400, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        loads.set(c.busy, c.bytes);
        // The load is part of the name, so each row compresses a fresh file and does not meet one
        // that is already compressed.
        const std::string path = plainFile(std::string("file-") + std::to_string(c.busy) + "-" + std::to_string(c.bytes));
        const size_t before = messages->count();
        compressor->addFilesToCompress({path});
        pipeline::pumpPending();
        clock.advance(CRCompressor::kTickDelay);
        if (c.held) {
            // Waits until the worker really sleeps on the stepped clock; advancing earlier would
            // move time before there was a wait to end.
            ASSERT_TRUE(clock.waitForSleepers(1));
            EXPECT_EQ(clock.lastSleep(), CRCompressor::kLoadWait);
            // Still busy: the file is tested again after each 2 s.
            clock.advance(CRCompressor::kLoadWait);
            ASSERT_TRUE(clock.waitForSleepers(1));
            EXPECT_EQ(messages->count(), before);
            EXPECT_EQ(stateOf(path), State::Plain);
            // The load is lowered before time moves, because the worker looks at it again when its
            // sleep ends.
            loads.set(10, 0);
            clock.advance(CRCompressor::kLoadWait);
        }
        ASSERT_TRUE(pumpUntil([&] { return messages->count() == before + 1; }));
        pipeline::drain(scheduler.compressionQueue());
        pipeline::pumpPending();
        EXPECT_EQ(stateOf(path), State::Compressed);
        loads.set(0, 0);
    }
}

// On a machine that is never quiet the wait would not end: the user's
// "ignoreSystemLoad" setting ends it at the next look, and while it waits
// the compressor says so.
TEST_F(CompressorTest, IgnoringTheSystemLoadEndsAWaitForAQuietMachine)
{
    // Both the processor, at 0.95, and the disk, at 0.99, are too busy, so neither alone can let
    // the file through.
    loads.set(95, 9900);
    const std::string path = plainFile("busy-machine");
    const size_t before = messages->count();
    compressor->addFilesToCompress({path});
    pipeline::pumpPending();
    clock.advance(CRCompressor::kTickDelay);
    ASSERT_TRUE(clock.waitForSleepers(1));
    EXPECT_TRUE(compressor->heldBackByLoad());
    EXPECT_EQ(stateOf(path), State::Plain);

    // Changing the setting does not wake the worker. It is noticed when the current 2 s wait is
    // over, hence the step of the clock, and the load stays high to show that the setting alone
    // ended the wait.
    compressor->setIgnoresSystemLoad(true);
    clock.advance(CRCompressor::kLoadWait);
    ASSERT_TRUE(pumpUntil([&] { return messages->count() == before + 1; }));
    pipeline::drain(scheduler.compressionQueue());
    pipeline::pumpPending();
    EXPECT_EQ(stateOf(path), State::Compressed);
    EXPECT_FALSE(compressor->heldBackByLoad());
    compressor->setIgnoresSystemLoad(false);
    loads.set(0, 0);
}

TEST_F(CompressorTest, OnlyTheCannotBeCompressedErrorMarksTheFile)
{
    const std::string random = folder / "random";
    testfiles::writeFile(random, testfiles::randomBytes(65536));
    const std::string compressed = plainFile("compressed");
    ASSERT_TRUE(BVHFSCompressedFileRepresentation::compressInPlacePath(compressed));
    const std::string missing = folder / "missing";
    // Three failures with three codes: 704 for random bytes that do not shrink, 703 for a file
    // that is already compressed and 702 for a missing one. Only the first says something lasting
    // about the contents, so only that file gets the attribute that marks it as uncompressable.
    const struct {
        std::string path;
        int code;
        bool marked;
    } cases[] = {{random, 704, true}, {compressed, 703, false}, {missing, 702, false}};
    // Handed over one at a time, yet still one batch, since each call only postpones the tick. The
    // messages are then expected in the order of the table.
    for (const auto& c : cases) {
        compressor->addFilesToCompress({c.path});
    }
    pipeline::pumpPending();
    runTick(3);
    const auto all = messages->all();
    ASSERT_EQ(all.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(cases[i].path);
        EXPECT_EQ(all[i].path, cases[i].path);
        ASSERT_TRUE(all[i].error.has_value());
        EXPECT_EQ(all[i].error->code, cases[i].code);
        EXPECT_EQ(all[i].error->domain, CRError::kEngineDomain);
        EXPECT_EQ(CRExtendedAttributesHelper::isUncompressableAttributeValidAt(cases[i].path), cases[i].marked);
    }
    // A file that failed must not book a saving.
    EXPECT_TRUE(savings.empty());
}

TEST_F(CompressorTest, ACompressedFileIsSignedAndItsSavingBooked)
{
    const std::string path = plainFile("text", 1 << 20);
    struct stat before {};
    ASSERT_EQ(::lstat(path.c_str(), &before), 0);
    compressor->addFilesToCompress({path});
    pipeline::pumpPending();
    runTick(1);
    const auto all = messages->all();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_FALSE(all[0].error.has_value());
    EXPECT_EQ(stateOf(path), State::Compressed);
    const auto signature = CRExtendedAttributesHelper::compressionSignatureAtPath(path);
    ASSERT_TRUE(signature.has_value());
    EXPECT_EQ(signature->uncompressedSize(), uint64_t(1 << 20));
    // An exact match is possible because the stepped clock stands still between calls to advance.
    EXPECT_EQ(signature->lastCompressed(), clock.now());
    struct stat after {};
    ASSERT_EQ(::lstat(path.c_str(), &after), 0);
    // st_blocks counts units of 512 bytes, so the saving is what the disk gained and not the
    // difference in length. A file going from 2048 blocks to 200 would book 1848 * 512 = 946176
    // bytes.
    EXPECT_EQ(savings[path], uint64_t(before.st_blocks - after.st_blocks) * 512);
    EXPECT_EQ(compressedfiles::contentsOf(path), testfiles::compressibleBytes(1 << 20));
    // The record is empty once the swap is over.
    EXPECT_TRUE(testfiles::readFile(records / "inprocess.cr").empty());
}

TEST_F(CompressorTest, TheEngineExchangesContentsOnlyWhenTheSettingSaysSo)
{
    // The setting lives in the compressor's services while the engine has a flag of its own. Going
    // from false to true shows that the flag follows the setting from batch to batch and is not
    // fixed once.
    for (const bool setting : {false, true}) {
        seamless = setting;
        compressor->addFilesToCompress({plainFile(setting ? "seamless" : "renamed")});
        pipeline::pumpPending();
        // The total number of messages is 1 after the first round and 2 after the second.
        runTick(setting ? 2 : 1);
        EXPECT_EQ(BVHFSCompressedFileRepresentation::useSeamlessFileSwitch(), setting);
    }
}

TEST_F(CompressorTest, AFileOfAFolderNoLongerWatchedIsLeftAloneWithError8000)
{
    const std::string path = plainFile("waiting");
    compressor->addFilesToCompress({path});
    pipeline::pumpPending();
    // An empty list means that nothing is watched any more. The file stays in the queue, because
    // removeFilesNoLongerBeingWatched is not called, so the check has to happen when its turn
    // comes.
    CRPathWatcher::sharedWatcher().setWatchPaths(std::vector<std::string>{});
    runTick(1);
    const auto all = messages->all();
    ASSERT_EQ(all.size(), 1u);
    ASSERT_TRUE(all[0].error.has_value());
    EXPECT_EQ(all[0].error->domain, CRError::kHelperDomain);
    EXPECT_EQ(all[0].error->code, 8000);
    EXPECT_EQ(all[0].error->description,
              "Not compressing file " + path + " because folder is no longer being watched");
    EXPECT_EQ(stateOf(path), State::Plain);
}

TEST_F(CompressorTest, ATickThatFindsNothingLeftStillEndsTheCompressingStatus)
{
    // An empty list and no list at all are different states of the watcher, and both have to empty
    // the queue.
    const struct {
        const char* name;
        std::optional<std::vector<std::string>> watched;
    } cases[] = {
        {"the folder removed", std::vector<std::string>{}},
        {"the helper switched off", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set again for each row, since the row before ended with the folder unwatched.
        CRPathWatcher::sharedWatcher().setWatchPaths(std::vector<std::string>{folder.path()});
        // Kept in order of arrival, because the test is about which status comes last.
        std::vector<std::string> statuses;
        std::mutex statusesMutex;
        std::vector<CRNotificationCenter::Token> tokens;
        for (const char* name : {CRMessageNames::kCompressionStarted, CRMessageNames::kCompressionEnded}) {
            // The pointer name is captured by value, as it changes with the loop; the list and its
            // mutex are captured by reference.
            tokens.push_back(CRNotificationCenter::defaultCenter().addObserver(
                QString::fromLatin1(name), nullptr, [&statuses, &statusesMutex, name](const CRNotification&) {
                    std::lock_guard lock(statusesMutex);
                    statuses.push_back(name);
                }));
        }
        compressor->addFilesToCompress({plainFile("queued")});
        pipeline::pumpPending();
        // Within the tick's five seconds the folder goes, and its file with it.
        CRPathWatcher::sharedWatcher().setWatchPaths(c.watched);
        compressor->removeFilesNoLongerBeingWatched();
        // The queue is already empty here, but the tick is still armed. It is that tick, finding
        // no files, that has to send the closing status.
        EXPECT_EQ(compressor->queuedCount(), 0u);
        clock.advance(CRCompressor::kTickDelay);
        pipeline::drain(scheduler.compressionQueue());
        pipeline::pumpPending();
        // Removed within the row, since the observers refer to its local list and mutex.
        for (auto token : tokens) {
            CRNotificationCenter::defaultCenter().removeObserver(token);
        }
        ASSERT_FALSE(statuses.empty());
        EXPECT_EQ(statuses.back(), CRMessageNames::kCompressionEnded);
        EXPECT_EQ(clock.pendingTimers(), 0u);
    }
}

TEST_F(CompressorTest, DroppingTheFilesOfAnUnwatchedFolderReportsEachOnce)
{
    TemporaryFolder other;
    CRPathWatcher::sharedWatcher().setWatchPaths(std::vector<std::string>{folder.path(), other.path()});
    const std::vector<std::string> kept = {folder / "k1", folder / "k2"};
    const std::vector<std::string> dropped = {other / "d1", other / "d2"};
    // Kept and dropped paths alternate, so the final comparison also shows that the files left
    // over keep their order in the queue.
    compressor->addFilesToCompress({kept[0], dropped[0], kept[1], dropped[1]});
    CRPathWatcher::sharedWatcher().setWatchPaths(std::vector<std::string>{folder.path()});
    compressor->removeFilesNoLongerBeingWatched();
    // Read without pumping or moving the clock: the dropped files are reported by the removal
    // itself and not by a later tick.
    const auto all = messages->all();
    ASSERT_EQ(all.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(all[i].path, dropped[i]);
        ASSERT_TRUE(all[i].error.has_value());
        EXPECT_EQ(all[i].error->code, 8000);
    }
    EXPECT_EQ(compressor->queuedPaths(), kept);
}

// The batch's replacements are made durable together, and the watchdog
// names the whole batch before its first swap and until its last is on
// disk; every swap happens under that one record.
TEST_F(CompressorTest, ABatchIsRecordedWholeAroundItsSwaps)
{
    const std::vector<std::string> batch = {plainFile("one"), plainFile("two"), plainFile("three")};
    compressor->addFilesToCompress(batch);
    pipeline::pumpPending();
    // The hook runs during the compressor's work, so its list is guarded like the savings.
    std::mutex seenMutex;
    std::vector<std::vector<std::string>> recordedAtSwaps;
    BVHFSCompressedFileRepresentation::setSaveStepHookForTesting(
        [&](BVHFSCompressedFileRepresentation::SaveStep step) {
            // Other steps are ignored. This one comes once per file, right at its swap, which is
            // when the record on disk has to be complete.
            if (step != BVHFSCompressedFileRepresentation::SaveStep::CriticalSectionEntered) {
                return;
            }
            const auto bytes = testfiles::readFile(records / "inprocess.cr");
            std::vector<std::string> named;
            // A record that cannot be decoded leaves named empty, which then fails the comparison
            // with the full batch.
            if (auto files = CRFileInProcessWatchdog::decodeRecords(std::string(bytes.begin(), bytes.end()))) {
                for (const auto& file : *files) {
                    named.push_back(file.path);
                }
            }
            std::lock_guard lock(seenMutex);
            recordedAtSwaps.push_back(named);
        });
    runTick(3);
    // The hook is static and captures locals of this test by reference, so it has to be cleared
    // before they go.
    BVHFSCompressedFileRepresentation::setSaveStepHookForTesting({});
    // Three swaps, and each of them sees all three names in batch order: the record neither grows
    // nor shrinks from file to file.
    EXPECT_EQ(recordedAtSwaps, std::vector<std::vector<std::string>>(3, batch));
    EXPECT_TRUE(testfiles::readFile(records / "inprocess.cr").empty());
    for (const std::string& path : batch) {
        EXPECT_EQ(stateOf(path), State::Compressed) << path;
    }
}

TEST_F(CompressorTest, PauseInTheMiddleOfABatchPutsItBackAtTheHead)
{
    const std::vector<std::string> batch = {plainFile("one"), plainFile("two"), plainFile("three")};
    compressor->addFilesToCompress(batch);
    pipeline::pumpPending();
    // Hold the swap of the first file where the quit would wait for it.
    std::atomic<bool> atTheSwap{false};
    BVHFSCompressedFileRepresentation::setSaveStepHookForTesting(
        [&](BVHFSCompressedFileRepresentation::SaveStep step) {
            if (step == BVHFSCompressedFileRepresentation::SaveStep::DestinationLocked) {
                atTheSwap = true;
            }
        });
    // Taken before the tick, so that the first file gets as far as locking its destination and
    // then has to wait for the test. This makes the middle of a batch a fixed point instead of a
    // matter of timing.
    compressor->compressorCriticalSectionLock().lock();
    clock.advance(CRCompressor::kTickDelay);
    ASSERT_TRUE(pumpUntil([&] { return atTheSwap.load(); }));
    BVHFSCompressedFileRepresentation::setSaveStepHookForTesting({});
    // Queued while the batch is running. It must end up behind the returned files, although those
    // go back into the queue after it.
    compressor->addFilesToCompress({plainFile("later")});
    compressor->pauseCompression();
    EXPECT_TRUE(compressor->compressorPaused());
    // Released only after the pause is in effect, so the compressor finds itself paused as soon as
    // the first file is done.
    compressor->compressorCriticalSectionLock().unlock();
    ASSERT_TRUE(pumpUntil([&] { return messages->count() == 1; }));
    pipeline::drain(scheduler.compressionQueue());
    pipeline::pumpPending();
    // The file in progress was finished; the rest of its batch never began.
    EXPECT_EQ(messages->all()[0].path, batch[0]);
    EXPECT_EQ(stateOf(batch[0]), State::Compressed);
    EXPECT_EQ(stateOf(batch[1]), State::Plain);
    EXPECT_EQ(stateOf(batch[2]), State::Plain);
    auto queued = compressor->queuedPaths();
    // Three files of the batch and the later one: the batch goes back whole, including the first
    // file, which is already compressed.
    ASSERT_EQ(queued.size(), 4u);
    EXPECT_EQ(queued.back(), folder / "later");
    std::vector<std::string> head(queued.begin(), queued.begin() + 3);
    // Sorted on both sides, because the test asks only that these three come before the later file
    // and not in which order.
    std::sort(head.begin(), head.end());
    std::vector<std::string> expected = batch;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(head, expected);
    for (const std::string& path : batch) {
        EXPECT_TRUE(compressor->isFileInProcess(path));
    }
    // Nothing starts while paused, however long.
    clock.advance(60);
    EXPECT_EQ(messages->count(), 1u);
    EXPECT_EQ(clock.pendingTimers(), 0u);

    compressor->resumeCompression();
    // One message from before the pause and four after it. The first file is gone through a second
    // time, so it accounts for two of the five.
    runTick(5);
    const auto all = messages->all();
    ASSERT_EQ(all.size(), 5u);
    for (size_t i = 1; i < 4; ++i) {
        EXPECT_NE(all[i].path, folder / "later") << "the returned batch goes first";
    }
    EXPECT_EQ(all[4].path, folder / "later");
    for (const auto& message : all) {
        EXPECT_EQ(stateOf(message.path), State::Compressed) << message.path;
    }
}

TEST_F(CompressorTest, FilesHandedOverWhilePausedWaitForTheResume)
{
    compressor->pauseCompression();
    const std::string path = plainFile("paused");
    // Being paused does not refuse files: the path is accepted and counted, only no timer is armed
    // for it.
    EXPECT_EQ(compressor->addFilesToCompress({path}), 1u);
    pipeline::pumpPending();
    EXPECT_TRUE(compressor->isFileInProcess(path));
    EXPECT_EQ(clock.pendingTimers(), 0u);
    // Enough time for 120 ticks, had any been armed.
    clock.advance(600);
    EXPECT_EQ(messages->count(), 0u);
    compressor->resumeCompression();
    runTick(1);
    EXPECT_EQ(stateOf(path), State::Compressed);
    EXPECT_FALSE(compressor->isFileInProcess(path));
}

TEST_F(CompressorTest, RepairsWaitForTheResumeAndForAQuietMachine)
{
    const auto contents = testfiles::compressibleBytes(200000, 3);
    const std::string tail = "appended by another program\n";
    auto appended = contents;
    appended.insert(appended.end(), tail.begin(), tail.end());
    // Compressed, then written to by a program that knows nothing of the layout.
    auto writtenBehind = [&](const std::string& path) {
        testfiles::writeFile(path, contents);
        EXPECT_TRUE(BVHFSCompressedFileRepresentation::compressInPlacePath(path));
        // Opened for appending and written without the engine, so the compressed layout stays in
        // place with foreign bytes behind it.
        const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::write(fd, tail.data(), tail.size()), ssize_t(tail.size()));
        ::close(fd);
    };
    // Image and header, but the swap was cut short before the flag.
    auto cutShort = [&](const std::string& path) {
        testfiles::writeFile(path, contents);
        EXPECT_TRUE(BVHFSCompressedFileRepresentation::compressInPlacePath(path));
        // Clearing the flags leaves everything else that compressing stored, which is the state of
        // a swap that stopped just before its last step.
        EXPECT_EQ(HFSFileLayer::current().setFlags(path, 0), 0);
    };
    const struct {
        const char* name;
        bool paused;
        uint32_t busy;  // of 100 processor ticks
    } cases[] = {
        {"paused", true, 0},
        {"busy", false, 90},
        {"paused and busy", true, 90},
    };
    for (const auto& c : cases) {
        // Both kinds of damage run through all three obstacles, six combinations, each with a file
        // name of its own.
        for (const bool recovery : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (recovery ? ", a swap cut short" : ", a file written behind"));
            const std::string path = folder / (std::string(c.name) + (recovery ? "-cut" : "-written"));
            if (recovery) {
                cutShort(path);
            } else {
                writtenBehind(path);
            }
            const auto before = testfiles::readFile(path);
            // Load and pause are set before the file is handed over, since a repair does not wait
            // for a tick and could start at once.
            loads.set(c.busy, 0);
            if (c.paused) {
                compressor->pauseCompression();
            }
            if (recovery) {
                compressor->addFileToRecover(path);
            } else {
                compressor->addFileToRepair(path, false);
            }
            // When only the load is in the way, the worker is asleep inside the repair, and
            // draining would never return. A second sleep after 2 s shows that it looked again and
            // went on waiting. When paused, no worker sleeps and the queue can be drained.
            if (c.busy != 0 && !c.paused) {
                ASSERT_TRUE(clock.waitForSleepers(1));
                clock.advance(CRCompressor::kLoadWait);
                ASSERT_TRUE(clock.waitForSleepers(1));
            } else {
                pipeline::drain(scheduler.compressionQueue());
            }
            EXPECT_EQ(testfiles::readFile(path), before) << "repaired while it should wait";
            EXPECT_TRUE(compressor->isFileInProcess(path));
            if (c.paused) {
                compressor->resumeCompression();
            }
            // After a resume the load still counts: a repair that was both paused and held by the
            // load goes on to the load wait and stays untouched until the processor is quiet.
            if (c.busy != 0) {
                ASSERT_TRUE(clock.waitForSleepers(1));
                EXPECT_EQ(testfiles::readFile(path), before);
                loads.set(10, 0);
                clock.advance(CRCompressor::kLoadWait);
            }
            pipeline::drain(scheduler.compressionQueue());
            EXPECT_EQ(stateOf(path), State::Plain);
            // The file that was cut short gets its original contents back; the one written behind
            // keeps the bytes the other program added.
            EXPECT_EQ(compressedfiles::contentsOf(path), recovery ? contents : appended);
            EXPECT_FALSE(compressor->isFileInProcess(path));
            loads.set(0, 0);
            pipeline::pumpPending();
        }
    }
}

TEST_F(CompressorTest, AFailureThatWouldRepeatIsRemembered)
{
    const std::string path = plainFile("linked");
    // A second name for the same file makes compressing fail, and it would fail again at each
    // attempt as long as the link exists.
    ASSERT_EQ(::link(path.c_str(), (folder / "other-name").c_str()), 0);
    compressor->addFilesToCompress({path});
    pipeline::pumpPending();
    runTick(1);
    EXPECT_EQ(stateOf(path), State::Plain);
    struct stat status {};
    ASSERT_EQ(::lstat(path.c_str(), &status), 0);
    EXPECT_TRUE(CRFailedFiles::shared().hasFailed(status, clock.now()));
    // Until the file changes, or the retry time has passed.
    EXPECT_FALSE(CRFailedFiles::shared().hasFailed(status, clock.now() + CRFailedFiles::kRetryAfter));
    compressor->addFilesToCompress({path});
    pipeline::pumpPending();
    // The second attempt also ends in a message, so a remembered failure does not keep a file from
    // being handed over directly.
    runTick(2);
    ASSERT_EQ(::lstat(path.c_str(), &status), 0);
    // A new length, 300000 bytes instead of 200000, makes the stat differ from the remembered one,
    // so the memory no longer applies even though the time has not run out.
    testfiles::writeFile(path, testfiles::compressibleBytes(300000));
    ASSERT_EQ(::lstat(path.c_str(), &status), 0);
    EXPECT_FALSE(CRFailedFiles::shared().hasFailed(status, clock.now()));
}

TEST(SystemLoadSampling, StartsOnceAnApplicationExists)
{
    pipeline::ensureApplication();
    pipeline::ScriptedLoads unused;
    // Reports one processor with empty ticks and counts how often it is asked, which is all this
    // test needs.
    struct CountingProcessors : ProcessorLoadSource {
        bool clockRate(uint64_t&) override { return false; }
        bool processorCount(uint32_t& count) override
        {
            count = 1;
            return true;
        }
        bool sample(std::vector<Ticks>& out) override
        {
            ++samples;
            out = {Ticks{}};
            return true;
        }
        int samples = 0;
    };
    // The handler takes ownership, so this plain pointer serves only to read the counter and is
    // good while the handler lives.
    auto* processors = new CountingProcessors;
    // Timer actions are stored and never run, so sampling stops after its first period and the
    // counts below stay fixed.
    std::vector<std::function<void()>> armed;
    CRSystemLoadHandler handler(std::unique_ptr<ProcessorLoadSource>(processors), std::make_unique<DiskLoadSource>(),
                                [&](double, std::function<void()> action) { armed.push_back(std::move(action)); });
    EXPECT_EQ(processors->samples, 0);
    handler.startSampling();
    // The second call must change nothing: had it started another round, there would be more than
    // two samples and more than two stored actions.
    handler.startSampling();
    ASSERT_TRUE(pumpUntil([&] { return processors->samples > 0; }));
    EXPECT_EQ(processors->samples, 2);  // the set-up sample and the first period
    EXPECT_EQ(armed.size(), 2u);        // processor and disk, each re-arming
}

}  // namespace
