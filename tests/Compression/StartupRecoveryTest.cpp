/*
 * Checks what happens at start-up to a record left by an earlier run. One test writes records by
 * hand, has a watchdog read each and compares the result, the log and the files left behind; the
 * other constructs a second watchdog while the first is in the middle of a swap. Both capture the
 * log through a static sink, installed before the watchdog under test is constructed so that its
 * own messages are caught too.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CRFileInProcessWatchdog.h"
#include "CRStartupRecovery.h"
#include "SystemLog.h"
#include "TemporaryFolder.h"

namespace {

struct RecoveryCase {
    const char* name;
    std::string record;  // "@" stands for the folder of the test
    bool recovered;
    std::string logLine;  // empty: nothing logged
};

// With the folder /tmp/x, "@/plain.txt\n5" becomes "/tmp/x/plain.txt\n5". The folder must not
// contain the mark itself, since the search starts from the front after each replacement.
std::string expand(std::string text, const std::string& folder)
{
    for (size_t at; (at = text.find('@')) != std::string::npos;) {
        text.replace(at, 1, folder);
    }
    return text;
}

// Each record is used for exactly one attempt, whatever its outcome, and the
// file is emptied afterwards.
TEST(StartupRecoveryTest, UsesTheRecordOnceThenEmptiesIt)
{
    // Five is the true size of plain.txt. An empty file with an expected size of 0 is reported as
    // not recovered, and a size that does not parse counts as 0.
    const RecoveryCase cases[] = {
        {"no record", "", true, ""},
        {"an untouched plain file", "@/plain.txt\n5", true,
         "Successfully finished pending compression of previous run for file @/plain.txt"},
        {"a file that is gone", "@/gone.txt\n5", true,
         "Successfully finished pending compression of previous run for file @/gone.txt"},
        {"only a path, naming an empty file", "@/empty.txt", false,
         "Could not recover previous file @/empty.txt with expected size 0"},
        {"a size that is not a number", "@/empty.txt\nlots", false,
         "Could not recover previous file @/empty.txt with expected size 0"},
        {"an empty first line: the empty path", "\n55", true,
         "Successfully finished pending compression of previous run for file "},
    };
    for (const RecoveryCase& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder folder;
        testfiles::writeFile(folder / "plain.txt", std::string("hello"));
        testfiles::writeFile(folder / "empty.txt", std::string());
        const std::string record = folder / "inprocess.cr";
        testfiles::writeFile(record, expand(c.record, folder.path()));

        std::vector<std::string> lines;
        SystemLog::setSinkForTesting([&](const std::string& line) { lines.push_back(line); });
        CRFileInProcessWatchdog watchdog(record);
        const bool recovered = CRStartupRecovery::checkIntegrityOfPreviousRun(watchdog);
        // The sink refers to the local vector, so it is removed before that vector goes away.
        SystemLog::setSinkForTesting({});

        EXPECT_EQ(recovered, c.recovered);
        EXPECT_EQ(lines, c.logLine.empty() ? std::vector<std::string>{}
                                           : std::vector<std::string>{expand(c.logLine, folder.path())});
        // Holds after a failed recovery too, so the next start does not try the same record again.
        EXPECT_TRUE(testfiles::readFile(record).empty());
        EXPECT_EQ(testfiles::readFile(folder / "plain.txt").size(), 5u);
    }
}

// A second helper, refused the lock, must not take the live helper's swap
// for a crashed one and "repair" the file under it.
TEST(StartupRecoveryTest, ASecondHelperLeavesTheLiveHelpersSwapAlone)
{
    TemporaryFolder folder;
    const std::string file = folder / "being-swapped.txt";
    // Empty on purpose: taken for a crashed swap, it would make the check return false and log a
    // line.
    testfiles::writeFile(file, std::string());
    const std::string record = folder / "inprocess.cr";
    CRFileInProcessWatchdog live(record);
    live.willProcessFile(file);
    const std::vector<uint8_t> during = testfiles::readFile(record);
    ASSERT_FALSE(during.empty());

    std::vector<std::string> lines;
    SystemLog::setSinkForTesting([&](const std::string& line) { lines.push_back(line); });
    CRFileInProcessWatchdog second(record);
    EXPECT_FALSE(second.hasInProcessFileFromPreviousSession());
    EXPECT_TRUE(CRStartupRecovery::checkIntegrityOfPreviousRun(second));
    SystemLog::setSinkForTesting({});

    ASSERT_EQ(lines.size(), 1u) << "only the refused lock is logged, no recovery";
    // Searching backwards from position 0 can only match there, which makes this a prefix test.
    EXPECT_EQ(lines[0].rfind("Could not create watchdog file at " + record, 0), 0u) << lines[0];
    EXPECT_EQ(testfiles::readFile(record), during);
    live.didProcessFile(file);
    EXPECT_TRUE(testfiles::readFile(record).empty());
}

}  // namespace
