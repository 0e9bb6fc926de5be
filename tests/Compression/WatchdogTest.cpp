/*
 * Follows the record of files being swapped through its life: written and flushed before a swap,
 * emptied after it, and read back when a later watchdog is constructed on the same path. Records
 * come from the watchdog itself, from its encoding functions or from literal text. A watchdog
 * keeps its file locked while it lives, so a test that plays the next start has to end the earlier
 * one first. The count of files in the critical section is static, so an unmatched call would
 * carry over into later tests.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include "CRFileInProcessWatchdog.h"
#include "ScopedEnvironment.h"
#include "StandInFileLayers.h"
#include "SystemLog.h"
#include "TemporaryFolder.h"

namespace {

// Takes every byte, NUL and line feeds included, so comparisons cover the whole record.
std::string contentsOf(const std::string& path)
{
    const std::vector<uint8_t> bytes = testfiles::readFile(path);
    return std::string(bytes.begin(), bytes.end());
}

// Collects log lines for as long as it lives, so it has to be constructed before the watchdog
// whose messages are wanted. The sink points to this object, and the destructor removes it
// whatever way the test ends. There is one sink only: a second capture inside the first would
// replace it and then leave none.
class LogCapture {
public:
    LogCapture() { SystemLog::setSinkForTesting([this](const std::string& line) { lines.push_back(line); }); }
    ~LogCapture() { SystemLog::setSinkForTesting({}); }
    std::vector<std::string> lines;
};

TEST(WatchdogTest, CleanRunCreatesAnEmptyFileAndLeavesItEmpty)
{
    TemporaryFolder folder;
    const std::string record = folder / "inprocess.cr";
    const std::string file = folder / "report.txt";
    testfiles::writeFile(file, std::vector<uint8_t>(1048576, 'x'));
    // Under this mask a file created with mode 0644 would end up as 0600, so the check below shows
    // that the watchdog sets the mode whatever the mask. The mask applies to the whole process and
    // is put back at once.
    const mode_t previousMask = ::umask(077);
    CRFileInProcessWatchdog watchdog(record);
    ::umask(previousMask);

    struct stat status {};
    ASSERT_EQ(::stat(record.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0644u);
    EXPECT_EQ(status.st_size, 0);
    EXPECT_FALSE(watchdog.hasInProcessFileFromPreviousSession());
    EXPECT_EQ(watchdog.expectedSizeOfInProcessFile(), 0);

    watchdog.willProcessFile(file);
    // Called with a path alone, the watchdog looks up the device and inode itself; this supplies
    // the same values for the comparison.
    struct stat examined {};
    ASSERT_EQ(::lstat(file.c_str(), &examined), 0);
    EXPECT_EQ(contentsOf(record),
              CRFileInProcessWatchdog::encodeRecord(file, 1048576, examined.st_dev, examined.st_ino));
    EXPECT_EQ(CRFileInProcessWatchdog::filesInCriticalSection(), 1);
    EXPECT_EQ(CRFileInProcessWatchdog::criticalSectionThread(), ::gettid());
    // Leaving the section does not depend on the path: the record is emptied and the count falls
    // even for a name that was never recorded.
    watchdog.didProcessFile("not looked at");
    EXPECT_EQ(contentsOf(record), "");
    EXPECT_EQ(CRFileInProcessWatchdog::filesInCriticalSection(), 0);

    // A file that cannot be examined is recorded with size 0.
    watchdog.willProcessFile(folder / "gone");
    // Device and inode are 0 as well, since there was nothing to take them from.
    EXPECT_EQ(contentsOf(record), CRFileInProcessWatchdog::encodeRecord(folder / "gone", 0, 0, 0));
    watchdog.didProcessFile({});
}

// Whatever the watchdog file holds each time it is made durable.
TEST(WatchdogTest, TheRecordIsOnDiskBeforeTheSwapAndTheResetAfterIt)
{
    TemporaryFolder folder;
    const std::string record = folder / "inprocess.cr";
    const std::string file = folder / "report.txt";
    testfiles::writeFile(file, std::string("twelve bytes"));
    FaultyFileLayer layer;
    ScopedFileLayer scoped(layer);
    CRFileInProcessWatchdog watchdog(record);
    std::vector<std::string> synced;
    // The hook reads the record at the moment of each sync, which shows what was made durable and
    // in which order. It is set after the constructor, so only the syncs of the two calls below
    // are collected.
    layer.setHook(FaultyFileLayer::Operation::Sync, [&] { synced.push_back(contentsOf(record)); });

    // Device and inode are the caller's here, not those of the real file, while the size of 12 is
    // still measured.
    watchdog.willProcessFile(file, 7, 8);
    const std::string written = CRFileInProcessWatchdog::encodeRecord(file, 12, 7, 8);
    EXPECT_EQ(synced, std::vector<std::string>{written});
    watchdog.didProcessFile(file);
    // The second sync saw an empty file, so the reset is flushed too and a finished swap is not
    // taken for an interrupted one after a power loss.
    EXPECT_EQ(synced, (std::vector<std::string>{written, ""}));
}

// The presence of a file is kept apart from its path, because a record can name the empty path.
struct RecordCase {
    const char* contents;
    bool hasFile;
    const char* path;
    int64_t size;
};

TEST(WatchdogTest, ReadsWhatThePreviousSessionLeft)
{
    // In this plain form the first line is the path and the second the size. The size is read as a
    // leading number: "  42 bytes" gives 42, text without a number gives 0, and a number too large
    // stops at INT64_MAX. Further lines are ignored. Only an empty file means that nothing was
    // left behind.
    const RecordCase cases[] = {
        {"", false, "", 0},
        {"/Volumes/Data/report.txt\n1048576", true, "/Volumes/Data/report.txt", 1048576},
        {"/only/a/path", true, "/only/a/path", 0},
        {"/a/path\n", true, "/a/path", 0},
        {"/a/path\nnot a number", true, "/a/path", 0},
        {"\n55", true, "", 55},
        {"/a/path\n  42 bytes\nignored\n7", true, "/a/path", 42},
        {"/a/path\n99999999999999999999", true, "/a/path", INT64_MAX},
        {"/caf\xc3\xa9 d\xc3\xa9j\xc3\xa0\n3", true, "/caf\xc3\xa9 d\xc3\xa9j\xc3\xa0", 3},
    };
    for (const RecordCase& c : cases) {
        SCOPED_TRACE(c.contents);
        TemporaryFolder folder;
        const std::string record = folder / "inprocess.cr";
        testfiles::writeFile(record, std::string(c.contents));
        CRFileInProcessWatchdog watchdog(record);
        EXPECT_EQ(watchdog.hasInProcessFileFromPreviousSession(), c.hasFile);
        // A missing path and an empty one look alike here; the check above tells them apart.
        EXPECT_EQ(watchdog.inProcessFileFromPreviousSession().value_or(""), c.path);
        EXPECT_EQ(watchdog.expectedSizeOfInProcessFile(), c.size);

        // The old record stays until the first reset; afterwards only the
        // file is emptied, the previous session is still reported.
        EXPECT_EQ(contentsOf(record), c.contents);
        watchdog.reset();
        EXPECT_EQ(contentsOf(record), "");
        EXPECT_EQ(watchdog.hasInProcessFileFromPreviousSession(), c.hasFile);
        EXPECT_EQ(watchdog.expectedSizeOfInProcessFile(), c.size);
    }
}

TEST(WatchdogTest, WithoutItsFileTheWatchdogIsInertAndSaysSo)
{
    TemporaryFolder folder;
    const std::string record = folder / "inprocess.cr";
    testfiles::writeFile(record, std::string("/kept/as/is\n9"));
    CRFileInProcessWatchdog holder(record);  // holds the lock, as another helper would

    struct Case {
        std::string filename;
        std::string error;
    };
    // Three ways to be without a file: the lock is held elsewhere, the folder does not exist, or
    // there is no name at all. The last is reported with the same error as a missing folder.
    const Case cases[] = {
        {record, "errno: 11 [Resource temporarily unavailable]"},
        {folder / "missing-folder/inprocess.cr", "errno: 2 [No such file or directory]"},
        {"", "errno: 2 [No such file or directory]"},  // no application-support folder
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.filename);
        LogCapture log;
        CRFileInProcessWatchdog watchdog(c.filename);
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_EQ(log.lines[0], "Could not create watchdog file at " + c.filename + ", " + c.error);
        // Behind another helper's lock the record is that helper's swap
        // under way, not one left by a crash.
        EXPECT_FALSE(watchdog.hasInProcessFileFromPreviousSession());
        EXPECT_EQ(watchdog.expectedSizeOfInProcessFile(), 0);
        watchdog.willProcessFile(record);
        // The swap is still counted, so a fault still waits for it.
        EXPECT_EQ(CRFileInProcessWatchdog::filesInCriticalSection(), 1);
        watchdog.didProcessFile(record);
        watchdog.reset();
        // The holder's record has survived all three calls: a watchdog without the lock neither
        // writes nor empties the file.
        EXPECT_EQ(contentsOf(record), "/kept/as/is\n9");
    }
    EXPECT_EQ(CRFileInProcessWatchdog::filesInCriticalSection(), 0);
}

// Where no application-support folder can be made, the watchdog has no file
// rather than one at the root of the file system.
TEST(WatchdogTest, WithoutAnApplicationSupportFolderThereIsNoWatchdogFile)
{
    TemporaryFolder folder;
    // No folder can be made beneath a plain file, so pointing both variables below it leaves no
    // place for the application-support folder.
    const std::string plain = folder / "plain";
    testfiles::writeFile(plain, std::string("a file, not a folder"));
    ScopedEnvironment dataHome("XDG_DATA_HOME", plain + "/data");
    ScopedEnvironment home("HOME", plain + "/home");
    ASSERT_EQ(CRUtil::applicationSupportFolder(), "");
    EXPECT_EQ(CRFileInProcessWatchdog::watchdogFilename(), "");

    FaultyFileLayer layer;
    ScopedFileLayer scoped(layer);
    LogCapture log;
    CRFileInProcessWatchdog watchdog(CRFileInProcessWatchdog::watchdogFilename());
    // The error in the log is therefore not the result of an attempt to open; the empty name is
    // turned down before that.
    EXPECT_EQ(layer.callsOf(FaultyFileLayer::Operation::OpenLocked), 0) << "nothing is opened";
    EXPECT_EQ(log.lines,
              std::vector<std::string>{"Could not create watchdog file at , errno: 2 [No such file or directory]"});
    EXPECT_FALSE(watchdog.hasInProcessFileFromPreviousSession());
}

TEST(WatchdogTest, AKillInsideTheSectionLeavesTheRecordForTheNextStart)
{
    TemporaryFolder folder;
    const std::string record = folder / "inprocess.cr";
    const std::string file = folder / "big file.dat";
    testfiles::writeFile(file, std::vector<uint8_t>(70000, 'a'));

    // The child is a process of its own, so its critical section does not raise the count in this
    // one.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        CRFileInProcessWatchdog watchdog(record);
        // SIGKILL cannot be caught and runs no destructors, so the record stays exactly as this
        // call wrote it.
        watchdog.willProcessFile(file, 1234, 5678);
        ::kill(::getpid(), SIGKILL);
        ::_exit(1);
    }
    int status = 0;
    // Has to come before the next watchdog: the child's lock is gone for certain only once the
    // child has ended.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Proves that the signal ended the child, not the exit call after it.
    ASSERT_TRUE(WIFSIGNALED(status));

    CRFileInProcessWatchdog next(record);
    EXPECT_TRUE(next.hasInProcessFileFromPreviousSession());
    EXPECT_EQ(next.inProcessFileFromPreviousSession().value_or(""), file);
    EXPECT_EQ(next.expectedSizeOfInProcessFile(), 70000);
    EXPECT_EQ(next.examinedDeviceOfInProcessFile(), dev_t(1234));
    EXPECT_EQ(next.examinedInodeOfInProcessFile(), ino_t(5678));
}

// Any path comes back as it was written, line feeds and all; a record that
// is cut short or damaged names no file rather than a wrong one.
TEST(WatchdogTest, RecordsRoundTripAnyPath)
{
    // The awkward ones are those a reader going line by line would split: a path with a line feed
    // and digits after it, one that is only a line feed, and one that looks like a record's own
    // header. The path with a NUL is built with an explicit length, as it would otherwise end at
    // the NUL.
    const std::string paths[] = {
        "/plain/path.txt",
        "/a name\nwith a line feed\n42",
        "\n",
        "",
        "/ends with a line feed\n",
        std::string("/with\0nul", 10),
        "crambler-inprocess 2\n",
        "/caf\xc3\xa9 \xff\xfe",
    };
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        TemporaryFolder folder;
        const std::string record = folder / "inprocess.cr";
        testfiles::writeFile(record, CRFileInProcessWatchdog::encodeRecord(path, 123456789, 2049, 77));
        CRFileInProcessWatchdog watchdog(record);
        ASSERT_TRUE(watchdog.hasInProcessFileFromPreviousSession());
        // The substitute is not among the paths, so a missing path cannot pass for the empty one.
        EXPECT_EQ(watchdog.inProcessFileFromPreviousSession().value_or("?"), path);
        EXPECT_EQ(watchdog.expectedSizeOfInProcessFile(), 123456789);
        EXPECT_EQ(watchdog.examinedDeviceOfInProcessFile(), dev_t(2049));
        EXPECT_EQ(watchdog.examinedInodeOfInProcessFile(), ino_t(77));
    }

    // The layout is a header line, the length of the path in bytes, the path, then size, device
    // and inode. The length tells where the path ends, which is why line feeds inside it do no
    // harm: for "/a/b" it is 4.
    const std::string whole = CRFileInProcessWatchdog::encodeRecord("/a/b", 5, 6, 7);
    const std::string damaged[] = {
        whole.substr(0, whole.size() - 1),                         // cut short
        whole + "8\n",                                              // trailing bytes
        "crambler-inprocess 2\n99\n/a/b\n5\n6\n7\n",               // length beyond the end
        "crambler-inprocess 2\n4\n/a/b\n-5\n6\n7\n",               // signed size
        "crambler-inprocess 2\n4\n/a/b\n5\n99999999999999999999999\n7\n",  // overflow
        "crambler-inprocess 2\n\n/a/b\n5\n6\n7\n",                // no length
    };
    for (const std::string& bytes : damaged) {
        SCOPED_TRACE(bytes);
        TemporaryFolder folder;
        const std::string record = folder / "inprocess.cr";
        testfiles::writeFile(record, bytes);
        LogCapture log;
        CRFileInProcessWatchdog watchdog(record);
        // With its header in place a damaged record must not fall back to the plain form, which
        // would take the header line for the path.
        EXPECT_FALSE(watchdog.hasInProcessFileFromPreviousSession());
        EXPECT_EQ(log.lines, std::vector<std::string>{"Ignoring an unreadable watchdog record at " + record});
    }
}

// A batch's record names every file of the batch, is on disk before the
// batch's first swap, and reads back whole at the next start; a damaged one
// is ignored as a whole.
TEST(WatchdogTest, ABatchRecordNamesEveryFileOfTheBatch)
{
    TemporaryFolder folder;
    const std::string record = folder / "inprocess.cr";
    // One name contains a line feed and one file does not exist, so the batch covers both cases at
    // once.
    const std::vector<std::string> files = {folder / "a.txt", folder / "b\nc.txt", folder / "gone"};
    testfiles::writeFile(files[0], std::string("five!"));
    testfiles::writeFile(files[1], std::string("seven!!"));
    {
        FaultyFileLayer layer;
        ScopedFileLayer scoped(layer);
        CRFileInProcessWatchdog watchdog(record);
        std::vector<std::string> synced;
        layer.setHook(FaultyFileLayer::Operation::Sync, [&] { synced.push_back(contentsOf(record)); });
        // The sizes passed as 0 are replaced by measured ones, 5 and 7; the missing file keeps 0.
        // Devices and inodes are recorded as given.
        watchdog.willProcessFiles({{files[0], 0, 1, 2}, {files[1], 0, 3, 4}, {files[2], 0, 5, 6}});
        const std::string written =
            CRFileInProcessWatchdog::encodeRecords({{files[0], 5, 1, 2}, {files[1], 7, 3, 4}, {files[2], 0, 5, 6}});
        EXPECT_EQ(synced, std::vector<std::string>{written}) << "one flush for the whole batch, with its sizes";
        // The swaps inside the batch count, and write nothing.
        watchdog.willSwapRecordedFile();
        EXPECT_EQ(CRFileInProcessWatchdog::filesInCriticalSection(), 1);
        watchdog.didSwapRecordedFile();
        EXPECT_EQ(CRFileInProcessWatchdog::filesInCriticalSection(), 0);
        // The batch is left unfinished on purpose. The end of this block destroys the watchdog and
        // frees the lock but does not empty the record, so the next block finds what a crash would
        // leave.
        EXPECT_EQ(contentsOf(record), written);
    }
    {
        // The next start: every file, in order; the first also through the
        // single-file accessors.
        CRFileInProcessWatchdog watchdog(record);
        const auto& previous = watchdog.inProcessFilesFromPreviousSession();
        ASSERT_EQ(previous.size(), 3u);
        EXPECT_EQ(previous[1].path, files[1]);
        EXPECT_EQ(previous[1].size, 7);
        EXPECT_EQ(previous[2].device, dev_t(5));
        EXPECT_EQ(previous[2].inode, ino_t(6));
        EXPECT_EQ(watchdog.inProcessFileFromPreviousSession().value_or("?"), files[0]);
        EXPECT_EQ(watchdog.expectedSizeOfInProcessFile(), 5);
        // A new batch replaces the old record, and finishing it empties the file.
        watchdog.willProcessFiles({{files[0], 0, 1, 2}});
        watchdog.didProcessFiles();
        EXPECT_EQ(contentsOf(record), "");
    }

    // After its header a batch record holds the number of files, then for each file the length of
    // its path, the path, size, device and inode.
    const std::string whole = CRFileInProcessWatchdog::encodeRecords({{"/a", 1, 2, 3}, {"/b", 4, 5, 6}});
    // The third record announces three files and holds two. The last announces far more than its
    // bytes could hold, so the count has to be checked against the data and not relied on.
    const std::string damaged[] = {
        whole.substr(0, whole.size() - 1),                      // cut short
        whole + "x",                                            // trailing bytes
        "crambler-inprocess 3\n3\n2\n/a\n1\n2\n3\n2\n/b\n4\n5\n6\n",  // fewer files than counted
        "crambler-inprocess 3\n0\n",                            // no file
        "crambler-inprocess 3\n99999999999\n2\n/a\n1\n2\n3\n",   // a count beyond the bytes
    };
    for (const std::string& bytes : damaged) {
        SCOPED_TRACE(bytes);
        // No partial list comes back, not even where the first file reads well: recovery would
        // otherwise pass over the rest of the batch unnoticed.
        EXPECT_FALSE(CRFileInProcessWatchdog::decodeRecords(bytes));
    }
    const auto single = CRFileInProcessWatchdog::decodeRecords(CRFileInProcessWatchdog::encodeRecord("/c", 7, 8, 9));
    ASSERT_TRUE(single);
    ASSERT_EQ(single->size(), 1u) << "the single forms read as a batch of one";
    EXPECT_EQ(single->front().path, "/c");
}

}  // namespace
