// What `crambler status` is told, from the helper's own objects: per folder
// what is compressed, waiting and skipped and why, and why nothing moves.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QJsonArray>
#include <QJsonObject>
#include <QStringList>

#include <memory>
#include <string>

#include "CRAppDelegate.h"
#include "CRCompressor.h"
#include "CRFailedFiles.h"
#include "CRFileInProcessWatchdog.h"
#include "CRFolderFigures.h"
#include "CRHelperStatusService.h"
#include "CRHelperUtil.h"
#include "CRHistoryProcessor.h"
#include "CRMessageNames.h"
#include "CRNotificationCenter.h"
#include "CRPathAnalyzer.h"
#include "CRPathWatcher.h"
#include "CRScheduler.h"
#include "CRSteppedClock.h"
#include "CompressedFiles.h"
#include "PipelineSupport.h"
#include "ScopedEnvironment.h"
#include "StringAdditions.h"
#include "SystemLog.h"
#include "TemporaryFolder.h"

using pipeline::pumpUntil;

namespace {

// A watched folder in the history, the test's compressor in the shared one's
// place with scripted loads, and the status service over the helper's
// application delegate.
class HelperStatusTest : public ::testing::Test {
protected:
    // The compressor under test takes its loads, watchdog and scheduler from this fixture, so
    // nothing is compressed until a test steps the clock and the scripted loads allow it. The
    // process-wide records are emptied first, because what an earlier test left there would show
    // up in the counts and errors the status reports. The folder is then made known to both the
    // history and the path watcher.
    void SetUp() override
    {
        pipeline::ensureApplication();
        CRClock::setCurrent(&clock);
        CRHelperUtil::resetForTesting();
        CRFailedFiles::shared().forgetAll();
        CRFolderFigures::shared().resetForTesting();
        CRCompressor::Services services;
        services.loads = &loads.handler();
        services.watchdog = &watchdog;
        services.scheduler = &scheduler;
        services.useSeamlessFileSwitch = [] { return true; };
        compressor = std::make_unique<CRCompressor>(services);
        CRCompressor::setSharedCompressorForTesting(compressor.get());
        history.forgetEnabledFolders();
        history.foldersChanged({{CRMessageNames::kFoldersToAddKey, QStringList{QString::fromStdString(root)}},
                                {CRMessageNames::kFoldersToRemoveKey, QStringList{}}});
        CRPathWatcher::sharedWatcher().setWatchPaths(std::vector<std::string>{root});
    }
    // The order matters. The compressor is paused before the clock moves, and the clock moves
    // before the queues are drained, since a compression thread asleep on the stepped clock would
    // keep its queue from running dry.
    void TearDown() override
    {
        compressor->pauseCompression();
        clock.advance(1000);  // frees a load wait, if one is left
        pipeline::drain(CRScheduler::sharedScheduler().analysisQueue());
        pipeline::drain(scheduler.compressionQueue());
        pipeline::pumpPending();
        // The shared place holds a bare pointer to the fixture's compressor, so it is cleared
        // before the compressor is destroyed.
        CRCompressor::setSharedCompressorForTesting(nullptr);
        compressor.reset();
        CRPathWatcher::sharedWatcher().setWatchPaths(std::nullopt);
        clock.advance(1);
        CRHelperUtil::resetForTesting();
        history.forgetEnabledFolders();
        CRFolderFigures::shared().resetForTesting();
        // The clock is a member of this fixture and is about to go, so the global pointer to it
        // must be dropped here, after the last step that uses it.
        CRClock::setCurrent(nullptr);
    }

    QJsonObject status() { return service.statusObject(); }
    // The fixture watches one folder, so more or fewer entries are a failure. With no entry an
    // empty object is returned, and the expectations that follow fail on its absent values instead
    // of indexing an empty array.
    QJsonObject folderStatus()
    {
        const QJsonArray folders = status().value("folders").toArray();
        EXPECT_EQ(folders.size(), 1);
        return folders.isEmpty() ? QJsonObject() : folders[0].toObject();
    }
    std::string file(const std::string& name, size_t size)
    {
        const std::string path = root + "/" + name;
        testfiles::writeFile(path, testfiles::compressibleBytes(size));
        return path;
    }
    // Steps time until the deep analysis of the folder has walked it.
    void analyzeFolder()
    {
        // The presence of a skipped figure for the folder is taken as the sign that the walk is
        // over. A figure from an earlier walk would satisfy it at once, so a second call needs the
        // figures reset first.
        CRPathAnalyzer::startAnalyzerWithPath(root, true);
        ASSERT_TRUE(pumpUntil([&] {
            clock.advance(1.0);
            pipeline::drain(CRScheduler::sharedScheduler().analysisQueue(), 50);
            return CRFolderFigures::shared().skipped(root).has_value();
        }));
    }

    // Members are built in the order they are declared, and several read an earlier one: the
    // environment takes the path of data, root that of folder, and the watchdog a file below
    // records. Keep each after the one it reads.
    TemporaryFolder data;
    ScopedEnvironment environment{"XDG_DATA_HOME", data.path()};
    TemporaryFolder folder;
    TemporaryFolder records;
    std::string root = stringByCanonicalizingPath(folder.path());
    // New files get their times from the real clock, so starting ahead of it makes them lie in the
    // past by the stepped one.
    CRSteppedClock clock{pipeline::wallClock() + 100};
    pipeline::ScriptedLoads loads;
    CRFileInProcessWatchdog watchdog{records / "inprocess.cr"};
    CRScheduler scheduler;
    std::unique_ptr<CRCompressor> compressor;
    CRHistoryProcessor& history = CRHistoryProcessor::sharedHistoryProcessor();
    CRHelperStatusService service{CRAppDelegate::sharedAppDelegate()};
};

TEST_F(HelperStatusTest, AFolderSaysWhatIsCompressedWaitingAndSkippedAndWhyNothingMoves)
{
    for (int i = 0; i < 3; ++i) {
        file("text" + std::to_string(i) + ".txt", 200000);
    }
    file("tiny-1", 1000);
    file("tiny-2", 2000);
    // The load is set before the analysis, so that no file can be compressed before the first
    // status is read.
    loads.set(93, 0);
    analyzeFolder();
    // The end of the walk does not by itself say that its files are queued, so the queue is
    // awaited separately. Only the three files of 200000 bytes belong there; those of 1000 and
    // 2000 bytes fall below the 4096 limit.
    ASSERT_TRUE(pumpUntil([&] { return compressor->queuedCount() == 3; }));

    // A scanned folder is not a compressed one.
    QJsonObject folder = folderStatus();
    // The default of -1 tells a missing key from a true zero, here and in the counts below.
    EXPECT_EQ(folder.value("filesCompressed").toInteger(-1), 0);
    EXPECT_EQ(folder.value("filesWaiting").toInteger(-1), 3);
    EXPECT_EQ(folder.value("filesSkipped").toInteger(-1), 2);
    EXPECT_EQ(folder.value("skipped").toObject(), (QJsonObject{{"smaller than 4096 bytes", 2}}));

    // The batch starts, and the busy processors hold its first file back.
    pipeline::pumpPending();  // the tick is armed on the main thread
    clock.advance(CRCompressor::kTickDelay);
    // Once the compression thread sleeps on the stepped clock it stays there until the test moves
    // time on, so the status read next cannot change underneath.
    ASSERT_TRUE(clock.waitForSleepers(1));
    QJsonObject now = status();
    EXPECT_EQ(now.value("state").toString(), "waiting");
    EXPECT_EQ(now.value("waitingFor").toString(), "processors busy (load 93 %)");
    // QJsonValue() is null, while a missing key gives undefined, and the two are not equal. The
    // key must therefore be present and hold null.
    EXPECT_EQ(now.value("currentFile"), QJsonValue());
    // The file held back by the load has not left the count: it is still 3, not 2.
    EXPECT_EQ(folderStatus().value("filesWaiting").toInteger(-1), 3);

    // Quiet again: everything is compressed, and the folder saves what its
    // files save.
    loads.set(0, 0);
    ASSERT_TRUE(pumpUntil([&] {
        clock.advance(CRCompressor::kLoadWait);
        pipeline::drain(scheduler.compressionQueue(), 50);
        // Both counts are needed, as the queue can be empty while the last file is still being
        // worked on.
        return compressor->queuedCount() == 0 && compressor->inFlightCount() == 0;
    }));
    folder = folderStatus();
    EXPECT_EQ(folder.value("filesCompressed").toInteger(-1), 3);
    EXPECT_EQ(folder.value("filesWaiting").toInteger(-1), 0);
    EXPECT_GT(folder.value("savings").toInteger(), 0);
    EXPECT_EQ(status().value("waitingFor"), QJsonValue());

    // The next full walk meets the three as compressed files, with what each saves.
    CRFolderFigures::shared().resetForTesting();
    analyzeFolder();
    const auto found = CRFolderFigures::shared().takeCompressedFound(root);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->size(), 3u);
    for (const auto& [path, saved] : *found) {
        EXPECT_GT(saved, 0u) << path;
    }
}

TEST_F(HelperStatusTest, APauseSaysWhoseItIs)
{
    CRAppDelegate& delegate = CRAppDelegate::sharedAppDelegate();
    delegate.pauseApp();
    const QJsonObject paused = status();
    // The delegate is shared by the process, so it is resumed as soon as the snapshot is taken and
    // before anything is checked.
    delegate.resumeApp();
    EXPECT_EQ(paused.value("state").toString(), "paused");
    EXPECT_EQ(paused.value("waitingFor").toString(), "paused by you");
}

TEST_F(HelperStatusTest, TheLastErrorOfAFolderAndOfTheHelperAreTold)
{
    EXPECT_EQ(folderStatus().value("lastError"), QJsonValue());
    // No such file is written. The status learns of the failure from the notification alone,
    // posted here by hand in the compressor's name.
    const std::string path = root + "/locked.txt";
    const QVariantMap error = CRCompressor::variantFromError(
        CRError{"com.brisvalenton.cramble.hfs", 700, "Could not create compressed file at " + path});
    CRNotificationCenter::defaultCenter().postNotification(QString::fromLatin1(CRMessageNames::kFileCompressed),
                                                           compressor.get(),
                                                           {{QStringLiteral("path"), QString::fromStdString(path)},
                                                            {QString::fromLatin1(CRMessageNames::kErrorCodeKey), error}});
    // What is no error to a user is not kept.
    const QVariantMap notCompressible =
        CRCompressor::variantFromError(CRError{"com.brisvalenton.cramble.hfs", 704, "Source data cannot be compressed"});
    CRNotificationCenter::defaultCenter().postNotification(
        QString::fromLatin1(CRMessageNames::kFileCompressed), compressor.get(),
        {{QStringLiteral("path"), QString::fromStdString(root + "/noise.bin")},
         {QString::fromLatin1(CRMessageNames::kErrorCodeKey), notCompressible}});
    // The 704 was posted after the 700, so finding the 700 here shows that the later one neither
    // replaced nor cleared it.
    const QJsonObject failure = folderStatus().value("lastError").toObject();
    EXPECT_EQ(failure.value("file").toString().toStdString(), path);
    EXPECT_EQ(failure.value("message").toString().toStdString(), "Could not create compressed file at " + path);
    EXPECT_GT(failure.value("time").toDouble(), 0);

    std::vector<std::string> lines;
    // The sink holds a reference to the local lines and must be taken out again before this test
    // returns.
    SystemLog::setSinkForTesting([&](const std::string& line) { lines.push_back(line); });
    CRLog("**** Could not remove the former file");
    CRLog("A line that tells of no failure");
    SystemLog::setSinkForTesting({});
    // The harmless line was logged last, yet the failure before it is still the one reported.
    EXPECT_EQ(status().value("lastError").toObject().value("message").toString(),
              "**** Could not remove the former file");
}

}  // namespace
