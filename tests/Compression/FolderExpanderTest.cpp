// A folder that leaves the watch list gets its files back: the helper
// expands every compressed file in it on the compression queue, only while
// it is not paused and the machine is quiet, and forgets the folder once its
// last file is plain. The pending folders are kept on disk, so a folder
// removed while no helper ran is expanded at the next start.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QStringList>

#include <algorithm>

#include "BVHFSCompressedFileRepresentation.h"
#include "CRCompressor.h"
#include "CRFileInProcessWatchdog.h"
#include "CRFolderExpander.h"
#include "CRHelperUtil.h"
#include "CRHistoryProcessor.h"
#include "CRMessageNames.h"
#include "CRPendingExpansions.h"
#include "CRScheduler.h"
#include "CRSteppedClock.h"
#include "CompressedFiles.h"
#include "PipelineSupport.h"
#include "ScopedEnvironment.h"
#include "StandInFileLayers.h"
#include "TemporaryFolder.h"

using compressedfiles::State;
using compressedfiles::stateOf;

namespace {

// Runs the shared expander against a temporary folder holding two compressed files and a plain
// one. Time comes from a stepped clock and machine load from a script, so a test decides when a
// pass starts and whether it may go on.
class FolderExpanderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        pipeline::ensureApplication();
        CRClock::setCurrent(&clock);
        CRHelperUtil::resetForTesting();
        // The history is shared by the whole process, so folders left by another test are dropped
        // here and again in TearDown().
        history.forgetEnabledFolders();
        CRCompressor::Services services;
        services.loads = &loads.handler();
        services.watchdog = &watchdog;
        services.scheduler = &CRScheduler::sharedScheduler();
        compressor = std::make_unique<CRCompressor>(services);
        // Only a raw pointer is handed over; the fixture keeps ownership and must withdraw it
        // before destroying the compressor.
        CRCompressor::setSharedCompressorForTesting(compressor.get());
        ::mkdir((folder / "sub").c_str(), 0755);
        // Listed in sorted order, which the comparison with the sorted records in the watchdog
        // test relies on.
        for (const char* name : {"a.txt", "sub/b.txt"}) {
            compressedFiles.push_back(folder / name);
            testfiles::writeFile(compressedFiles.back(), contents);
            ASSERT_TRUE(BVHFSCompressedFileRepresentation::compressInPlacePath(compressedFiles.back()));
        }
        testfiles::writeFile(folder / "plain.txt", contents);
    }
    void TearDown() override
    {
        // The order matters. Ticks stop first and the compressor is paused, then the clock frees a
        // sleeping pass so that waiting for the queue can end. Queued events run while the
        // compressor still exists, and only then is it withdrawn and destroyed.
        expander.stop();
        compressor->pauseCompression();
        clock.advance(1000);  // frees a load wait, if one is left
        CRScheduler::sharedScheduler().waitForCompressionQueue();
        pipeline::pumpPending();
        CRCompressor::setSharedCompressorForTesting(nullptr);
        compressor.reset();
        CRHelperUtil::resetForTesting();
        history.forgetEnabledFolders();
        // The clock is a member of the fixture, so the global pointer to it must be gone before
        // the fixture is.
        CRClock::setCurrent(nullptr);
    }

    // One tick, and the pass it started run to its end.
    void tick()
    {
        // Advancing the clock starts the pass on the compression queue. The queue is then waited
        // for, and events still pending on this thread are handled before the caller checks
        // results.
        clock.advance(CRFolderExpander::kTickDelay);
        CRScheduler::sharedScheduler().waitForCompressionQueue();
        pipeline::pumpPending();
    }
    void expectAllPlain()
    {
        for (const auto& path : compressedFiles) {
            EXPECT_EQ(stateOf(path), State::Plain) << path;
            EXPECT_EQ(testfiles::readFile(path), contents) << path;
        }
    }
    void expectAllCompressed()
    {
        for (const auto& path : compressedFiles) {
            EXPECT_EQ(stateOf(path), State::Compressed) << path;
        }
    }
    std::string watchdogText() const
    {
        const auto bytes = testfiles::readFile(records / "inprocess.cr");
        return std::string(bytes.begin(), bytes.end());
    }
    void change(const char* key, const std::string& path, bool keepCompressed = false)
    {
        QVariantMap payload{{key, QStringList{QString::fromStdString(path)}}};
        // The key is added only when wanted, so a plain removal is tested with the key absent
        // rather than set to false.
        if (keepCompressed) {
            payload.insert(CRMessageNames::kKeepCompressedKey, true);
        }
        history.foldersChanged(payload);
    }

    TemporaryFolder data;
    // Declared after data, whose path it needs. Members are destroyed in reverse order, so this
    // one ends before the folder it points to.
    ScopedEnvironment environment{"XDG_DATA_HOME", data.path()};
    TemporaryFolder folder;
    TemporaryFolder records;
    CRSteppedClock clock;
    pipeline::ScriptedLoads loads;
    // The record lies in a folder of its own, outside the one being expanded.
    CRFileInProcessWatchdog watchdog{records / "inprocess.cr"};
    std::unique_ptr<CRCompressor> compressor;
    CRHistoryProcessor& history = CRHistoryProcessor::sharedHistoryProcessor();
    CRFolderExpander& expander = CRFolderExpander::shared();
    const std::vector<uint8_t> contents = testfiles::compressibleBytes(150000);
    std::vector<std::string> compressedFiles;
};

TEST_F(FolderExpanderTest, EveryCompressedFileComesBackAndTheFolderIsForgotten)
{
    ASSERT_TRUE(CRPendingExpansions::add(folder.path()));
    expander.start();
    // An assertion that stops the test, since the next line reads element 0.
    ASSERT_EQ(expander.progress().size(), 1u);
    EXPECT_EQ(expander.progress()[0].folder, folder.path());
    // Starting only takes up the pending folder; the files stay compressed until the first tick.
    expectAllCompressed();
    tick();
    expectAllPlain();
    EXPECT_EQ(testfiles::readFile(folder / "plain.txt"), contents);
    EXPECT_TRUE(CRPendingExpansions::folders().empty());
    EXPECT_TRUE(expander.progress().empty());
}

// Like a compression's swap, an expansion's is recorded while it is under
// way, so a crash in the middle is repaired at the next start.
TEST_F(FolderExpanderTest, EachSwapIsRecordedByTheWatchdogWhileItIsUnderWay)
{
    FaultyFileLayer layer;
    ScopedFileLayer scoped(layer);
    std::vector<std::string> recorded;
    // Runs at the moment of a rename and reads the record from disk. A missing record is stored as
    // an empty path, so it spoils the comparison below instead of passing unnoticed. tick() waits
    // for the queue, so the list is complete when it is read.
    layer.setHook(FaultyFileLayer::Operation::Rename, [&] {
        const auto record = CRFileInProcessWatchdog::decodeRecord(watchdogText());
        recorded.push_back(record ? record->path : std::string());
    });
    ASSERT_TRUE(CRPendingExpansions::add(folder.path()));
    expander.start();
    tick();
    expectAllPlain();
    // Sorted so that the test does not depend on the order in which the files are visited.
    std::sort(recorded.begin(), recorded.end());
    EXPECT_EQ(recorded, compressedFiles);
    // After the last swap no record may remain, or the next start would take it for an interrupted
    // one.
    EXPECT_FALSE(CRFileInProcessWatchdog::decodeRecord(watchdogText()));
}

TEST_F(FolderExpanderTest, NothingIsExpandedWhilePausedOrBusy)
{
    ASSERT_TRUE(CRPendingExpansions::add(folder.path()));
    expander.start();
    compressor->pauseCompression();
    tick();
    expectAllCompressed();
    compressor->resumeCompression();
    loads.set(100, 0);
    // tick() cannot be used here: it waits for the compression queue, and the pass is asleep on
    // the stepped clock because of the load of 100.
    clock.advance(CRFolderExpander::kTickDelay);
    // The pass runs on another thread, so the test must see it asleep before checking the length
    // of the wait or moving the clock.
    ASSERT_TRUE(clock.waitForSleepers(1));
    EXPECT_EQ(clock.lastSleep(), CRCompressor::kLoadWait);
    expectAllCompressed();
    // The load drops before the clock moves, so the pass finds a quiet machine when it wakes.
    loads.set(0, 0);
    clock.advance(CRCompressor::kLoadWait);
    CRScheduler::sharedScheduler().waitForCompressionQueue();
    pipeline::pumpPending();
    expectAllPlain();
    EXPECT_TRUE(CRPendingExpansions::folders().empty());
}

TEST_F(FolderExpanderTest, AFolderRemovedWhileNoHelperRanLeavesTheWatchListAtStart)
{
    change(CRMessageNames::kFoldersToAddKey, folder.path());
    ASSERT_EQ(history.folders().value_or(std::vector<std::string>()), std::vector<std::string>{folder.path()});
    // `crambler folders remove` wrote it down; no helper heard the message.
    ASSERT_TRUE(CRPendingExpansions::add(folder.path()));
    expander.start();
    // The list is absent altogether, not merely empty, once its only folder has gone.
    EXPECT_FALSE(history.folders().has_value());
    tick();
    expectAllPlain();
    EXPECT_TRUE(CRPendingExpansions::folders().empty());
}

TEST_F(FolderExpanderTest, WhatTheFolderMessagesLeaveToExpand)
{
    const struct {
        const char* name;
        bool watchedFirst;
        bool keepCompressed;
        // The expected result of the removal: whether the folder is now waiting to be expanded.
        bool pending;
    } cases[] = {
        {"a removed folder is expanded", true, false, true},
        {"--keep-compressed leaves it as it is", true, true, false},
        {"a folder never watched is not touched", false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.watchedFirst) {
            change(CRMessageNames::kFoldersToAddKey, folder.path());
        }
        change(CRMessageNames::kFoldersToRemoveKey, folder.path(), c.keepCompressed);
        EXPECT_EQ(CRPendingExpansions::contains(folder.path()), c.pending);
        // Added again, it is compressed, not expanded.
        change(CRMessageNames::kFoldersToAddKey, folder.path());
        // In the first case this shows that adding the folder cancels the expansion which its
        // removal had just made pending.
        EXPECT_FALSE(CRPendingExpansions::contains(folder.path()));
        // Clears the watch list for the next case. Keeping the files compressed means this removal
        // leaves nothing pending, so the "never watched" case really starts with an unwatched
        // folder.
        change(CRMessageNames::kFoldersToRemoveKey, folder.path(), true);
    }
}

}  // namespace
