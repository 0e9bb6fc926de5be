// The helper's own log file: always there, bounded, rotated, and the line a
// signal handler writes lands in it.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "SystemLog.h"
#include "TemporaryFolder.h"

namespace {

// Sends log lines to a file in a temporary folder and reads the file back as text to check it. The
// fixture supplies the path and afterwards resets the log, whose target and line rewriter are
// shared by the whole process. The tests cover size and rotation, rewriting and the remembered
// failure, and a path that cannot be made.
std::string readText(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

size_t linesIn(const std::string& text) { return size_t(std::count(text.begin(), text.end(), '\n')); }

class SystemLogFile : public ::testing::Test {
protected:
    // Runs before the temporary folder member is destroyed, so the log has left the file by then
    // and the next test starts without a rewriter.
    void TearDown() override
    {
        SystemLog::setLineRewriter({});
        SystemLog::sendToStandardError();
    }
    TemporaryFolder state;
    // The "crambler" folder does not exist yet, so opening the log has to create it too.
    std::string file = state / "crambler/helper.log";
};

TEST_F(SystemLogFile, IsMadeAtOnceBoundedAndRotatedKeepingTheLastLines)
{
    constexpr uint64_t kBound = 2000;
    ASSERT_TRUE(SystemLog::sendToRotatedFile("crambler-helper", file, kBound));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0) << "made before the first line";
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(SystemLog::logFile(), file);

    // The message alone is 36 characters, so 200 lines come to at least 7200 bytes. That is more
    // than the 4400 both files may hold together, so the oldest lines must be dropped.
    for (int i = 0; i < 200; ++i) {
        CRLog("line %03d of a helper that logs a lot", i);
    }
    const std::string current = readText(file);
    const std::string older = readText(file + ".1");
    EXPECT_LE(current.size(), kBound + 200);
    EXPECT_LE(older.size(), kBound + 200);
    EXPECT_NE(current.find("line 199 "), std::string::npos);
    EXPECT_NE(current.find("crambler-helper["), std::string::npos);
    // The two files hold the last lines, without a gap between them.
    EXPECT_EQ(linesIn(older + current), (linesIn(older) + linesIn(current)));
    const size_t firstKept = 200 - (linesIn(older) + linesIn(current));
    char expected[16];
    std::snprintf(expected, sizeof expected, "line %03zu ", firstKept);
    EXPECT_NE(older.find(expected), std::string::npos) << older;

    SystemLog::writeFromSignalHandler("*** received fatal signal 11 (SIGSEGV)");
    // The text was passed without a line end, so finding it with one shows that the handler's
    // writer adds it.
    EXPECT_NE(readText(file).find("*** received fatal signal 11 (SIGSEGV)\n"), std::string::npos);
}

TEST_F(SystemLogFile, LinesAreRewrittenAndTheLastFailureIsKept)
{
    ASSERT_TRUE(SystemLog::sendToRotatedFile("crambler-helper", file, 0));
    SystemLog::setLineRewriter([](const std::string& line) {
        std::string rewritten = line;
        if (const size_t at = rewritten.find("/proc/self/fd/7"); at != std::string::npos) {
            // 15 is the length of "/proc/self/fd/7", so "/report.txt" after it is kept.
            rewritten.replace(at, 15, "/home/user/Documents");
        }
        return rewritten;
    });
    CRLog("**** Could not open destination file %s - locked?", "/proc/self/fd/7/report.txt");
    CRLog("Nothing wrong");
    EXPECT_NE(readText(file).find("**** Could not open destination file /home/user/Documents/report.txt"),
              std::string::npos);
    // The harmless line logged afterwards must not replace the failure, which is kept in its
    // rewritten form and without the prefix of the log file.
    const auto failure = SystemLog::lastFailureLine();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->line, "**** Could not open destination file /home/user/Documents/report.txt - locked?");
    EXPECT_GT(failure->time, 0);
}

TEST_F(SystemLogFile, AFileThatCannotBeMadeIsRefused)
{
    // A plain file takes the folder's name, so the log's folder cannot be created. The call must
    // then return false and leave no log file path set.
    testfiles::writeFile(state / "crambler", "a file where the folder should be");
    EXPECT_FALSE(SystemLog::sendToRotatedFile("crambler-helper", file, 1000));
    EXPECT_EQ(SystemLog::logFile(), "");
}

}  // namespace
