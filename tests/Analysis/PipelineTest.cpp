/*
 * Drives the analyzer, compressor, schedulers and history database together on real files, with
 * the clock stepped by hand. An analyzer walks a folder of samples while the analysis and
 * compression queues are drained in turn until no analyzer is left. The first pass must compress
 * exactly the samples marked for it and book the disk blocks they freed. A second pass over the
 * same folder must attempt nothing. Block counts have to be taken before the first pass, since the
 * savings are measured against them.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QStringList>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "CRCompressor.h"
#include "CRExtendedAttributesHelper.h"
#include "CRFailedFiles.h"
#include "CRFileInProcessWatchdog.h"
#include "CRHelperUtil.h"
#include "CRHistoryEntry.h"
#include "CRHistoryProcessor.h"
#include "CRMessageNames.h"
#include "CRPathAnalyzer.h"
#include "CRPathAnalyzerDelegate.h"
#include "CRPathWatcher.h"
#include "CRScheduler.h"
#include "CRSteppedClock.h"
#include "CompressedFiles.h"
#include "PipelineSupport.h"
#include "ScopedEnvironment.h"
#include "StringAdditions.h"
#include "TemporaryFolder.h"

using compressedfiles::State;
using compressedfiles::stateOf;

namespace {


class CountingDelegate : public CRPathAnalyzerDelegate {
public:
    void analyzerWillIgnoreRedundantEvent(CRPathAnalyzer*, uint64_t, const std::string&) override {}
    void analyzerDidFinishAnalyzingPath(CRPathAnalyzer*, const std::string&, bool) override { ++walks; }
    void analyzerCompressorDidProcessFile(CRPathAnalyzer*, const std::string&) override { ++files; }
    void analyzerCompressorDidFinishCompressingPath(CRPathAnalyzer*, const std::string&, bool) override
    {
        ++finished;
    }
    int walks = 0;
    int files = 0;
    int finished = 0;
};

struct Sample {
    // Relative to the test folder; a subfolder in it, as in nested/deep-300k, must exist before
    // the file is written.
    std::string name;
    std::vector<uint8_t> contents;
    bool compressed;  // expected after the run
};

// st_blocks counts units of 512 bytes whatever the file system's own block size, so 8 blocks are
// 4096 bytes. A path that cannot be read counts as 0.
uint64_t allocated(const std::string& path)
{
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 ? uint64_t(status.st_blocks) * 512 : 0;
}

// A real folder of mixed files, a real history database, the real engine:
// analysed twice, as a sweep would.
TEST(PipelineTest, AFolderIsCompressedOnceAndItsSavingsRecorded)
{
    pipeline::FreshPipeline fresh;
    CRSteppedClock& clock = fresh.clock;
    CRHistoryProcessor& history = CRHistoryProcessor::sharedHistoryProcessor();

    TemporaryFolder folder;
    // The walk, the rig and the history lookup share this one resolved spelling, so a symbolic
    // link in the temporary path cannot make them disagree.
    const std::string root = stringByCanonicalizingPath(folder.path());
    ::mkdir((root + "/nested").c_str(), 0755);
    const std::vector<Sample> samples = {
        {"text-1MiB", testfiles::compressibleBytes(1 << 20, 1), true},
        {"text-100k", testfiles::compressibleBytes(100000, 2), true},
        // Its image and attributes would take more room than its data did.
        {"text-4096", testfiles::compressibleBytes(4096, 3), false},
        {"nested/deep-300k", testfiles::compressibleBytes(300000, 4), true},
        {"random-64k", testfiles::randomBytes(65536, 5), false},
        {"small", testfiles::compressibleBytes(100, 6), false},
        {"empty", {}, false},
        {"._resource", testfiles::compressibleBytes(50000, 7), false},
        {"linked", testfiles::compressibleBytes(50000, 8), false},
    };
    std::map<std::string, uint64_t> before;
    for (const Sample& sample : samples) {
        testfiles::writeFile(root + "/" + sample.name, sample.contents);
    }
    // The second name is what sets this sample apart: its 50000 bytes are as compressible as the
    // others, yet it is expected to stay plain.
    ASSERT_EQ(::link((root + "/linked").c_str(), (root + "/linked-too").c_str()), 0);
    ASSERT_EQ(::symlink((root + "/text-100k").c_str(), (root + "/link-to-text").c_str()), 0);
    for (const Sample& sample : samples) {
        before[sample.name] = allocated(root + "/" + sample.name);
    }

    pipeline::CompressionRig rig(root);
    CRScheduler& scheduler = rig.scheduler;
    CRCompressor& compressor = *rig.compressor;

    CountingDelegate delegate;
    const auto runOnce = [&](uint64_t eventID) {
        CRPathAnalyzer::startAnalyzerWithPath(root, true, &delegate, eventID);
        // Each round lets analysis run, moves the clock on a second, then lets compression run, so
        // work passed between the queues gets its turn. The limit of 200 rounds turns a stuck
        // analyzer into failed expectations instead of a hang.
        for (int round = 0; round < 200 && CRPathAnalyzer::analyzersCount() != 0; ++round) {
            pipeline::drain(CRScheduler::sharedScheduler().analysisQueue(), 50);
            clock.advance(1.0);
            pipeline::drain(scheduler.compressionQueue(), 50);
        }
        pipeline::pumpPending();
        // Steps past the delay of the history's save, so that the fresh read at the end finds the
        // savings.
        clock.advance(CRHistoryProcessor::kSaveDelay);
    };

    runOnce(1);
    EXPECT_EQ(CRPathAnalyzer::analyzersCount(), 0u);
    EXPECT_EQ(delegate.walks, 1);
    EXPECT_EQ(delegate.finished, 1);
    const uint64_t attempts = compressor.compressionAttempts();
    EXPECT_EQ(attempts, 5u) << "four compressible files and the random one";

    // Savings are booked for compressed files; the marker on the file that
    // did not compress may cost a block of its own, which is no saving lost.
    uint64_t drop = 0;
    for (const Sample& sample : samples) {
        SCOPED_TRACE(sample.name);
        const std::string path = root + "/" + sample.name;
        EXPECT_EQ(stateOf(path), sample.compressed ? State::Compressed : State::Plain);
        EXPECT_EQ(compressedfiles::contentsOf(path), sample.contents);
        if (sample.compressed) {
            // The subtraction is unsigned: a compressed file that took more room than before would
            // wrap round and break the comparison with the recorded savings.
            drop += before[sample.name] - allocated(path);
        } else if (sample.name != "random-64k" && sample.name != "text-4096") {
            EXPECT_EQ(allocated(path), before[sample.name]) << "left alone";
        }
    }
    EXPECT_TRUE(CRExtendedAttributesHelper::isUncompressableAttributeValidAt(root + "/random-64k"));
    EXPECT_TRUE(CRExtendedAttributesHelper::isUncompressableAttributeValidAt(root + "/text-4096"));
    EXPECT_GT(drop, 0u);
    const auto entry = history.enabledFolderHistoryForFolderPath(root);
    // The entry is dereferenced next, so a missing one must end the test here.
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->savings(), drop);
    EXPECT_EQ(history.totalSavings(), drop);

    // At rest: the helper's own writes give the second pass nothing to do.
    runOnce(2);
    EXPECT_EQ(delegate.walks, 2);
    EXPECT_EQ(delegate.finished, 2);
    // The counter runs on across passes, so staying at 5 means the second pass tried no file, not
    // even the two marked uncompressable.
    EXPECT_EQ(compressor.compressionAttempts(), attempts);

    // What the database file holds, read afresh.
    CRHelperUtil::resetForTesting();
    history.refreshTotalSavings();
    EXPECT_EQ(history.totalSavings(), drop);
}

}  // namespace
