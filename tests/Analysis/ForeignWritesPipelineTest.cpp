// Files of a watched folder written by programs that do not know the layout,
// and copies that lost their attributes: one analysis pass of the helper
// repairs them on the compression queue and leaves a damaged file alone.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QStringList>

#include <chrono>
#include <string>
#include <vector>

#include "BVHFSCompressedFileRepresentation.h"
#include "CRCompressionSignature.h"
#include "CRCompressor.h"
#include "CRExtendedAttributesHelper.h"
#include "CRFailedFiles.h"
#include "CRFileInProcessWatchdog.h"
#include "CRHelperUtil.h"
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


// Stands in where a delegate is required. The test judges the pass by what lies on disk
// afterwards, so no callback needs an answer.
class QuietDelegate : public CRPathAnalyzerDelegate {
public:
    void analyzerWillIgnoreRedundantEvent(CRPathAnalyzer*, uint64_t, const std::string&) override {}
    void analyzerDidFinishAnalyzingPath(CRPathAnalyzer*, const std::string&, bool) override {}
    void analyzerCompressorDidProcessFile(CRPathAnalyzer*, const std::string&) override {}
    void analyzerCompressorDidFinishCompressingPath(CRPathAnalyzer*, const std::string&, bool) override {}
};

// Compressed and signed a day before the clock, its own time older still.
void compressEarlier(const std::string& path, const std::vector<uint8_t>& contents, double now)
{
    // The order matters: writing and compressing come first, and the file's time is set back last,
    // because the earlier write would move it to the present again. The signature holds the
    // uncompressed size, 300000 for the callers here, and a time 86400 seconds before the clock. A
    // failing ASSERT leaves only this helper; the calling test runs on.
    testfiles::writeFile(path, contents);
    ASSERT_TRUE(BVHFSCompressedFileRepresentation::compressInPlacePath(path));
    ASSERT_TRUE(CRExtendedAttributesHelper::setCompressionSignature(
        CRCompressionSignature(contents.size(), now - 86400), path));
    const struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
}

// Changes an existing file in place: without O_CREAT or O_TRUNC a missing file fails the open, and
// the bytes not written over stay. With append set, the offset is ignored. The two cases need
// separate calls because on Linux pwrite to an O_APPEND descriptor adds at the end whatever offset
// it gets.
void writeRaw(const std::string& path, const std::string& bytes, off_t at, bool append)
{
    const int fd = ::open(path.c_str(), O_WRONLY | (append ? O_APPEND : 0));
    ASSERT_GE(fd, 0);
    if (append) {
        ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    } else {
        ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), at), ssize_t(bytes.size()));
    }
    ::close(fd);
}

// Four files are compressed and signed alike, then three of them are changed or copied in ways
// that bypass the helper, and one analysis looks at the whole folder. Everything is on disk before
// the analyzer starts, so a single pass meets it all.
TEST(ForeignWritesPipelineTest, WrittenFilesAreRepairedAndADamagedOneIsLeftAlone)
{
    pipeline::FreshPipeline fresh;
    CRSteppedClock& clock = fresh.clock;

    TemporaryFolder folder;
    const std::string root = stringByCanonicalizingPath(folder.path());
    const auto contents = testfiles::compressibleBytes(300000, 1);
    const std::string tail = "appended by another program\n";

    compressEarlier(root + "/appended", contents, clock.now());
    writeRaw(root + "/appended", tail, 0, true);
    // The expected result is the uncompressed contents followed by the tail, 300000 + 28 bytes,
    // although the tail was written behind the stored form of the file.
    auto appended = contents;
    appended.insert(appended.end(), tail.begin(), tail.end());

    compressEarlier(root + "/rewritten", contents, clock.now());
    // Only these 2000 bytes may remain; the 300000 that the signature speaks of must not come
    // back.
    const auto rewritten = testfiles::compressibleBytes(2000, 2);
    testfiles::writeFile(root + "/rewritten", rewritten);

    compressEarlier(root + "/damaged", contents, clock.now());
    // Fifteen bytes from offset 400 on are overwritten within the stored data. The snapshot is
    // taken after this, so the later comparison shows whether the pass itself touched the file.
    writeRaw(root + "/damaged", "not zlib at all", 400, false);
    const auto damagedBytes = testfiles::readFile(root + "/damaged");

    compressEarlier(root + "/original", contents, clock.now());
    // Copies the stored bytes alone, without the attributes that explain them. The repair has to
    // bring back the 300000 original bytes from these.
    testfiles::writeFile(root + "/stripped", testfiles::readFile(root + "/original"));

    pipeline::CompressionRig rig(root);
    CRScheduler& scheduler = rig.scheduler;

    QuietDelegate delegate;
    CRPathAnalyzer::startAnalyzerWithPath(root, true, &delegate, 1);
    // Each round lets the walk run, moves the clock so that timed waits come due, and then runs
    // the compression queue. The limit of 200 rounds, or 200 seconds of test time, makes a stuck
    // analysis fail at the count below instead of hanging.
    for (int round = 0; round < 200 && CRPathAnalyzer::analyzersCount() != 0; ++round) {
        pipeline::drain(CRScheduler::sharedScheduler().analysisQueue(), 50);
        clock.advance(1.0);
        pipeline::drain(scheduler.compressionQueue(), 50);
    }
    // The repairs are done on the compression queue, so it is drained once more before the files
    // are read.
    pipeline::drain(scheduler.compressionQueue(), 2000);
    pipeline::pumpPending();
    EXPECT_EQ(CRPathAnalyzer::analyzersCount(), 0u);

    // The file named original is the control: it is intact, so it must stay compressed while the
    // other three end up plain.
    const struct {
        const char* name;
        State state;
        std::vector<uint8_t> contents;
    } expected[] = {
        {"appended", State::Plain, appended},
        {"rewritten", State::Plain, rewritten},
        {"stripped", State::Plain, contents},
        {"original", State::Compressed, contents},
    };
    for (const auto& e : expected) {
        SCOPED_TRACE(e.name);
        const std::string path = root + "/" + e.name;
        EXPECT_EQ(stateOf(path), e.state);
        EXPECT_EQ(compressedfiles::contentsOf(path), e.contents);
        // Only plain files are held to an empty attribute list, since an intact compressed file
        // needs its markers to be readable.
        if (e.state == State::Plain) {
            EXPECT_TRUE(testfiles::rawAttributeNames(path).empty()) << "the layout's markers are gone";
        }
    }
    // Untouched: its bytes and its markers as they were.
    EXPECT_EQ(testfiles::readFile(root + "/damaged"), damagedBytes);
    EXPECT_TRUE(testfiles::hasRawAttribute(root + "/damaged", "user.cramble.rsrc"));
    EXPECT_TRUE(testfiles::hasRawAttribute(root + "/damaged", "user.com.apple.decmpfs"));
    // The five are appended, rewritten, damaged, original and stripped. A sixth entry would be a
    // temporary file from a repair.
    EXPECT_EQ(testfiles::folderEntries(root).size(), 5u) << "no replacement left behind";
}

}  // namespace
