/*
 * Checks that event ids keep growing within one object, across objects that share a mark file, and
 * when that mark is lost, damaged or cannot be written. The tests pass their own times to
 * useMarkFile and issue, so nothing depends on the clock. The fixture supplies a fresh folder for
 * the mark and collects log lines, through which the tests see whether trouble was reported. The
 * last two tests cover the record that leads from a time back to an id.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "FileSystemEventIds.h"
#include "SystemLog.h"
#include "TemporaryFolder.h"

namespace {

constexpr double kNow = 1.7e9;  // seconds since 1970

class FileSystemEventIdsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        SystemLog::setSinkForTesting([this](const std::string& line) { log.push_back(line); });
    }
    // The sink set above captures this, so it has to be replaced before the fixture and its log
    // are destroyed.
    void TearDown() override { SystemLog::setSinkForTesting({}); }

    std::string mark() const { return folder / "eventids"; }

    TemporaryFolder folder;
    std::vector<std::string> log;
};

TEST_F(FileSystemEventIdsTest, IdsKeepGrowingAcrossRunsThroughTheMark)
{
    // Kept outside the loop, so the first id of a run is compared with the last id of the run
    // before.
    uint64_t last = 0;
    for (int run = 0; run < 3; ++run) {
        FileSystemEventIds ids;
        ids.useMarkFile(mark(), kNow + run);
        for (int i = 0; i < 5000; ++i) {  // more than one reserved block
            const uint64_t id = ids.issue(kNow + run);
            ASSERT_GT(id, last);
            last = id;
        }
        // The mark on disk is always at or above what was handed out.
        EXPECT_GE(FileSystemEventIds::readMark(mark()), last);
    }
    EXPECT_TRUE(log.empty());
}

TEST_F(FileSystemEventIdsTest, FirstIdsLieAboveTheTimeSoALostMarkCannotMakeThemGoBack)
{
    FileSystemEventIds first;
    first.useMarkFile(mark(), kNow);
    const uint64_t early = first.issue(kNow);
    // Ids start no lower than the time in microseconds, here 1.7e15. A second later that floor is
    // 1,000,000 higher, which is what lifts the next object's ids past this one with the mark
    // gone.
    EXPECT_GE(early, uint64_t(kNow * 1e6));
    ::unlink(mark().c_str());
    FileSystemEventIds later;
    later.useMarkFile(mark(), kNow + 1);
    EXPECT_GT(later.issue(kNow + 1), early);
}

TEST_F(FileSystemEventIdsTest, ADamagedMarkIsReportedAndIdsStillGrow)
{
    FileSystemEventIds before;
    before.useMarkFile(mark(), kNow);
    const uint64_t earlier = before.issue(kNow);
    // "12" lacks its closing newline and "12 \n" has a stray space. The last value is the largest
    // uint64_t: it fits the type but leaves no room for a higher id.
    const std::vector<std::string> damaged = {"", "12", "abc\n", "12 \n", "-4\n", "0\n",
                                              "99999999999999999999999\n", "18446744073709551615\n"};
    for (const std::string& contents : damaged) {
        SCOPED_TRACE("mark: \"" + contents + "\"");
        testfiles::writeFile(mark(), contents);
        // Emptied so that each damaged mark has to produce a line of its own.
        log.clear();
        FileSystemEventIds ids;
        ids.useMarkFile(mark(), kNow + 10);
        EXPECT_TRUE(ids.markWasDamaged());
        ASSERT_EQ(log.size(), 1u);
        EXPECT_NE(log[0].find(mark()), std::string::npos);
        EXPECT_GT(ids.issue(kNow + 10), earlier);
        // Replaced by a good mark.
        EXPECT_GT(FileSystemEventIds::readMark(mark()), earlier);
    }
}

TEST_F(FileSystemEventIdsTest, AnUnwritableMarkLeavesIdsGrowingAndIsLoggedOnce)
{
    ::mkdir((folder / "gone").c_str(), 0700);
    const std::string unwritable = folder / "gone/eventids";
    FileSystemEventIds ids;
    ids.useMarkFile(unwritable, kNow);
    ::rmdir((folder / "gone").c_str());
    uint64_t last = 0;
    for (int i = 0; i < 9000; ++i) {
        const uint64_t id = ids.issue(kNow);
        ASSERT_GT(id, last);
        last = id;
    }
    EXPECT_EQ(log.size(), 1u);
}

TEST_F(FileSystemEventIdsTest, AnIdLearntElsewhereStaysBelowNewOnes)
{
    FileSystemEventIds ids;
    ids.useMarkFile(mark(), kNow);
    const uint64_t stored = ids.current() + 100000;
    ids.raiseAbove(stored);
    EXPECT_GT(ids.issue(kNow), stored);
    ids.raiseAbove(FileSystemEventIds::kSinceNow);  // "from now" is not an id
    EXPECT_LT(ids.issue(kNow), FileSystemEventIds::kSinceNow - 1);
}

TEST_F(FileSystemEventIdsTest, LastIdBeforeATimeComesFromTheRecord)
{
    FileSystemEventIds ids;
    ids.useMarkFile(mark(), 100);
    const uint64_t before = ids.current();
    const uint64_t at110 = ids.issue(110);
    const uint64_t alsoAt110 = ids.issue(110);
    const uint64_t at120 = ids.issue(120);
    struct Case {
        double time;
        uint64_t expected;
    };
    // The starting id already counts at time 100 itself, while issued ids count only after their
    // moment. Two ids share 110, so 110.5 gets the second of them.
    const std::vector<Case> cases = {
        {99.5, 0},  // older than the record
        {100, before},
        {110, before},  // ids of that very moment are not before it
        {110.5, alsoAt110},
        {120, alsoAt110},
        {1e9, at120},
    };
    EXPECT_LT(at110, alsoAt110);
    for (const Case& c : cases) {
        EXPECT_EQ(ids.lastEventIdBeforeTime(c.time), c.expected) << "time " << c.time;
    }
}

TEST_F(FileSystemEventIdsTest, TheRecordForgetsItsOldestTimesAndThenAnswersZeroForThem)
{
    FileSystemEventIds ids;
    ids.useMarkFile(mark(), 0);
    uint64_t atLimit = 0;
    for (size_t i = 1; i <= FileSystemEventIds::kRecordLimit + 10; ++i) {
        const uint64_t id = ids.issue(double(i));
        if (i == FileSystemEventIds::kRecordLimit) {
            atLimit = id;
        }
    }
    EXPECT_EQ(ids.lastEventIdBeforeTime(5), 0u);
    // The half second puts the question between two recorded times, so only the id issued at
    // kRecordLimit can be the answer.
    EXPECT_EQ(ids.lastEventIdBeforeTime(double(FileSystemEventIds::kRecordLimit) + 0.5), atLimit);
}

}  // namespace
