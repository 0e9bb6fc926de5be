/*
 * Changes files through a mounted view and checks the result both through the view and in the real
 * folder beneath it. A first write to a compressed file turns the real file plain, and the tests
 * follow what that must not break: the written bytes, hard links, syncing and descriptors already
 * open. Compressed files are made while no view is mounted, then mount() covers the folder, and
 * view->real() reaches under it. The last test runs a reader thread against renames and removals.
 */
#include <sys/syscall.h>
#include <sys/xattr.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <thread>

#include "ViewFixture.h"

namespace {

std::vector<uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

// Writes text with a single call and answers whether all of it went in. A negative offset means
// the descriptor's own position, which O_APPEND moves to the end; otherwise pwrite writes at the
// offset. The result of close counts too, because a FUSE file system can report a failed write
// only there. A short write gives false, but the descriptor is closed first.
bool writeAt(const std::string& path, int flags, const std::string& text, off_t offset = -1)
{
    const int fd = ::open(path.c_str(), flags, 0644);
    if (fd < 0) {
        return false;
    }
    const ssize_t n = offset < 0 ? ::write(fd, text.data(), text.size()) : ::pwrite(fd, text.data(), text.size(), offset);
    return ::close(fd) == 0 && n == ssize_t(text.size());
}

// One way to change a file, paired with a model of it in memory. Both halves must describe the
// same change, since the test compares the file with what expected returns.
struct WriteCase {
    const char* name;
    // Changes the file through the view; answers false on failure.
    std::function<bool(const std::string& path, const std::string& folder)> change;
    // What the contents are then, from what they were.
    std::function<std::vector<uint8_t>(std::vector<uint8_t>)> expected;
};

// The numbers rely on an original of 300000 bytes: the write at 70000 falls in its middle, 65537
// cuts it one byte past 65536, and 400000 adds 100000 zeros. A shorter original could make the
// model index past its end.
const WriteCase kWrites[] = {
    {"append", [](const std::string& p, const std::string&) { return writeAt(p, O_WRONLY | O_APPEND, "more\n"); },
     [](std::vector<uint8_t> b) { b.insert(b.end(), {'m', 'o', 'r', 'e', '\n'}); return b; }},
    {"overwrite in the middle",
     [](const std::string& p, const std::string&) { return writeAt(p, O_WRONLY, "XYZ", 70000); },
     [](std::vector<uint8_t> b) { b[70000] = 'X'; b[70001] = 'Y'; b[70002] = 'Z'; return b; }},
    {"open with O_TRUNC", [](const std::string& p, const std::string&) { return writeAt(p, O_WRONLY | O_TRUNC, "new\n"); },
     [](std::vector<uint8_t>) { return bytesOf("new\n"); }},
    {"truncate shorter", [](const std::string& p, const std::string&) { return ::truncate(p.c_str(), 65537) == 0; },
     [](std::vector<uint8_t> b) { b.resize(65537); return b; }},
    {"truncate longer", [](const std::string& p, const std::string&) { return ::truncate(p.c_str(), 400000) == 0; },
     [](std::vector<uint8_t> b) { b.resize(400000, 0); return b; }},
    {"read and write", [](const std::string& p, const std::string&) { return writeAt(p, O_RDWR, "rw", 0); },
     [](std::vector<uint8_t> b) { b[0] = 'r'; b[1] = 'w'; return b; }},
    {"editor's save by rename",
     [](const std::string& p, const std::string& folder) {
         const std::string temporary = folder + "/.file.swp";
         // O_EXCL fails if the temporary file is still there; a successful rename takes that name
         // away.
         return writeAt(temporary, O_WRONLY | O_CREAT | O_EXCL, "saved by an editor\n") &&
                ::rename(temporary.c_str(), p.c_str()) == 0;
     },
     [](std::vector<uint8_t>) { return bytesOf("saved by an editor\n"); }},
};

}  // namespace

class ViewWriteTest : public ViewTest {};

TEST_F(ViewWriteTest, WritingACompressedFileMakesItPlainAndKeepsEveryWrite)
{
    const auto original = testfiles::compressibleBytes(300000, 5);
    for (const auto& c : kWrites) {
        SCOPED_TRACE(c.name);
        // The compressed file has to be made in the folder itself, so no view may be left from an
        // earlier case that ended early.
        view.reset();
        const std::string name = "file";
        compressedFile(name, original);
        mount();
        const std::string path = folder + "/" + name;
        ASSERT_TRUE(c.change(path, folder)) << std::strerror(errno);
        // The model takes its bytes by value, so original stays unchanged for the next case.
        const auto expected = c.expected(original);
        EXPECT_EQ(expected, testfiles::readFile(path)) << "through the view";
        struct stat st {};
        ASSERT_EQ(0, ::stat(path.c_str(), &st));
        EXPECT_EQ(off_t(expected.size()), st.st_size);
        // Beneath the view the file is plain now and holds the same.
        EXPECT_EQ(compressedfiles::State::Plain, realState(name));
        EXPECT_EQ(expected, testfiles::readFile(view->real(name)));
        // Looks beneath the view, at the real file's own attributes, for the one that marks
        // decmpfs compression.
        EXPECT_FALSE(testfiles::hasRawAttribute(view->real(name), "user.com.apple.decmpfs"));
        // Without the view the unlink below acts on the real folder and leaves the name free for
        // the next case.
        view.reset();
        ::unlink(path.c_str());
    }
}

// Does one operation after another through the view, then looks at the results only in the real
// folder, so an operation that merely seemed to work in the view would show.
TEST_F(ViewWriteTest, EveryOperationPassesThroughToTheRealFolder)
{
    mount();
    const std::string sub = folder + "/sub";
    ASSERT_EQ(0, ::mkdir(sub.c_str(), 0750));
    ASSERT_TRUE(writeAt(sub + "/a", O_WRONLY | O_CREAT | O_EXCL, "alpha\n"));
    ASSERT_EQ(0, ::rename((sub + "/a").c_str(), (sub + "/b").c_str()));
    ASSERT_EQ(0, ::link((sub + "/b").c_str(), (sub + "/c").c_str()));
    ASSERT_EQ(0, ::symlink("b", (sub + "/link").c_str()));
    ASSERT_EQ(0, ::chmod((sub + "/b").c_str(), 0600));
    // Giving a file to another user needs root or the matching capability.
    ASSERT_EQ(0, ::chown((sub + "/b").c_str(), 1234, 5678));
    // The first entry is the access time and the second the modification time, the only one
    // checked below. It is set after the chmod and chown, and the later calls on this file change
    // its status time, not its modification time.
    const struct timespec times[2] = {{1000000, 0}, {2000000, 500}};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, (sub + "/b").c_str(), times, 0));
    ASSERT_EQ(0, ::setxattr((sub + "/b").c_str(), "user.note", "hi", 2, 0));
    {
        const int fd = ::open((sub + "/d").c_str(), O_CREAT | O_RDWR, 0644);
        ASSERT_GE(fd, 0);
        // Mode 0 also extends the file, so the empty file must have a size of 1048576 bytes
        // afterwards.
        EXPECT_EQ(0, ::fallocate(fd, 0, 0, 1 << 20));
        EXPECT_EQ(0, ::fsync(fd));
        ::close(fd);
    }
    ASSERT_EQ(0, ::mkdir((sub + "/gone").c_str(), 0700));
    ASSERT_EQ(0, ::rmdir((sub + "/gone").c_str()));
    // Removes the second name of b, which brings its link count from 2 back to 1, as checked
    // below.
    ASSERT_EQ(0, ::unlink((sub + "/c").c_str()));

    // All of it is in the real folder beneath the view.
    const std::string real = view->real("sub");
    auto entries = testfiles::folderEntries(real);
    // A directory lists its entries in no promised order, so they are sorted before comparing.
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ((std::vector<std::string> {"b", "d", "link"}), entries);
    struct stat st {};
    ASSERT_EQ(0, ::lstat((real + "/b").c_str(), &st));
    EXPECT_EQ(mode_t(0600), st.st_mode & 07777);
    EXPECT_EQ(uid_t(1234), st.st_uid);
    EXPECT_EQ(gid_t(5678), st.st_gid);
    EXPECT_EQ(2000000, st.st_mtim.tv_sec);
    EXPECT_EQ(1u, st.st_nlink);
    EXPECT_EQ("hi", testfiles::rawAttribute(real + "/b", "user.note"));
    char target[16] = {};
    // readlink returns the length of the target, one byte for "b", and adds no terminator.
    EXPECT_EQ(1, ::readlink((real + "/link").c_str(), target, sizeof target));
    ASSERT_EQ(0, ::stat((real + "/d").c_str(), &st));
    EXPECT_EQ(1 << 20, st.st_size);
    ASSERT_EQ(0, ::stat(real.c_str(), &st));
    EXPECT_EQ(mode_t(0750), st.st_mode & 07777);
}

TEST_F(ViewWriteTest, AHardLinkToACompressedFileSharesEveryWrite)
{
    const auto contents = testfiles::compressibleBytes(200000, 6);
    compressedFile("file", contents);
    mount();
    // Linked while compressed, the file is made plain first: expanding it
    // later through one name would part the names.
    ASSERT_EQ(0, ::link((folder + "/file").c_str(), (folder + "/second").c_str()));
    // Appends by the new name and reads back by both, so a write that reached only one of them
    // would show.
    ASSERT_TRUE(writeAt(folder + "/second", O_WRONLY | O_APPEND, "shared\n"));
    auto expected = contents;
    expected.insert(expected.end(), {'s', 'h', 'a', 'r', 'e', 'd', '\n'});
    EXPECT_EQ(expected, testfiles::readFile(folder + "/file"));
    EXPECT_EQ(expected, testfiles::readFile(folder + "/second"));
    struct stat st {};
    // Two links on the real file show that both names still lead to one file beneath the view.
    ASSERT_EQ(0, ::stat(view->real("file").c_str(), &st));
    EXPECT_EQ(2u, st.st_nlink);
}

namespace {

// Pages of the real file at path not yet written to its disk; -1 where the
// kernel cannot tell (cachestat came with 6.5).
long dirtyPages(const std::string& path)
{
    // Passed to the kernel as it stands, so the order and width of the fields must stay; a length
    // of 0 reaches to the end of the file.
    struct Range {
        uint64_t offset = 0;
        uint64_t length = 0;  // to the end
    } range;
    // The kernel fills these five counters in this order. Pages already on their way to the disk
    // are counted under writeback, not dirty.
    struct Stat {
        uint64_t cache, dirty, writeback, evicted, recentlyEvicted;
    } counts {};
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    const long result = ::syscall(451 /* cachestat */, fd, &range, &counts, 0);
    ::close(fd);
    return result == 0 ? long(counts.dirty) : -1;
}

}  // namespace

// A program syncing a file it writes makes its writes durable: the file
// written, which a compressed file's first write expanded into, not the
// image the view held since the lookup.
TEST_F(ViewWriteTest, SyncingAWrittenFileReachesTheFileWritten)
{
    const auto original = testfiles::compressibleBytes(300000, 7);
    for (const bool dataOnly : {false, true}) {
        SCOPED_TRACE(dataOnly ? "fdatasync" : "fsync");
        view.reset();
        compressedFile("database", original);
        mount();
        const std::string path = folder + "/database";
        const int fd = ::open(path.c_str(), O_RDWR);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        const std::string page(4096, 'w');
        // The descriptor was opened while the file was still compressed, and this first write
        // expands it. The sync below uses the same descriptor and must reach the new plain file.
        ASSERT_EQ(ssize_t(page.size()), ::pwrite(fd, page.data(), page.size(), 8192));
        ASSERT_EQ(compressedfiles::State::Plain, realState("database"));
        if (dirtyPages(view->real("database")) < 0) {
            ::close(fd);
            GTEST_SKIP() << "the kernel does not tell a file's unwritten pages";
        }
        // If the kernel had already written the pages out by itself, the zero after the sync would
        // prove nothing.
        EXPECT_GT(dirtyPages(view->real("database")), 0) << "written back before the sync: nothing to tell";
        EXPECT_EQ(0, dataOnly ? ::fdatasync(fd) : ::fsync(fd)) << std::strerror(errno);
        EXPECT_EQ(0, dirtyPages(view->real("database")));
        ::close(fd);
        view.reset();
        ::unlink(path.c_str());
    }
}

// A program reading a file while another replaces or removes its name
// through the view: every read is of the file the program holds (the old
// one), none of the file saved over it, and none fails. Each read is made
// to reach the view (the kernel's pages dropped first). The window is
// short, so it is tried over and over, for a bounded time. (Writes the
// kernel keeps apart from a rename or removal of their file itself.)
TEST_F(ViewWriteTest, ReadsWhileTheNameIsReplacedOrRemovedStayInTheFileHeld)
{
    // The two contents differ in length, 4096 bytes against 19, and from the first byte on, so a
    // read of the wrong file cannot pass for the right one.
    const std::string old(4096, 'o');
    const std::string saved = "saved by an editor\n";
    const struct {
        const char* name;
        bool replaces;  // else removes
    } cases[] = {{"editor's save by rename", true}, {"removal", false}};
    mount();
    const std::string path = folder + "/file";
    const std::string temporary = folder + "/.file.swp";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int rounds = 0;
        std::atomic<int> wrongBytes {0}, failed {0}, error {0};
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        // Each case gets about three seconds and ends at the first bad read, so the round named
        // below is the one that failed.
        while (std::chrono::steady_clock::now() < until && wrongBytes == 0 && failed == 0) {
            ++rounds;
            // Sets up each round anew: the name is gone after a removal and holds the saved text
            // after a rename, and O_CREAT with O_TRUNC covers both.
            if (!writeAt(path, O_WRONLY | O_CREAT | O_TRUNC, old) ||
                (c.replaces && !writeAt(temporary, O_WRONLY | O_CREAT | O_TRUNC, saved))) {
                ADD_FAILURE() << std::strerror(errno);
                break;
            }
            const int fd = ::open(path.c_str(), O_RDONLY);
            if (fd < 0) {
                ADD_FAILURE() << std::strerror(errno);
                break;
            }
            std::atomic<bool> stop {false};
            std::atomic<int> reads {0};
            std::thread reader([&] {
                std::string bytes(old.size(), 0);
                while (!stop) {
                    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
                    const ssize_t n = ::pread(fd, bytes.data(), bytes.size(), 0);
                    if (n < 0) {
                        // Stored before failed is raised, so whoever sees the failure also finds
                        // its error number.
                        error = errno;
                        ++failed;
                        return;
                    }
                    // Compares the bytes read with the whole old text, so a short or empty read
                    // counts as wrong too.
                    if (bytes.compare(0, size_t(n), old) != 0 || size_t(n) != old.size()) {
                        std::cout << "read " << n << ": " << bytes.substr(0, 20) << "\n";
                        ++wrongBytes;
                        return;
                    }
                    ++reads;
                }
            });
            // Waits for a first good read so that the name changes while the reader is at work.
            // The other two counters end the wait when the reader has given up, as reads would
            // then never grow.
            while (reads == 0 && failed == 0 && wrongBytes == 0) {
                std::this_thread::yield();
            }
            const int changed = c.replaces ? ::rename(temporary.c_str(), path.c_str()) : ::unlink(path.c_str());
            // An ASSERT would return from here with the thread still joinable, and destroying such
            // a thread ends the program.
            EXPECT_EQ(0, changed) << std::strerror(errno);
            const int after = reads;
            // Two more reads are needed because one may have been under way during the change. If
            // after is 5, the sixth may have begun before it, but the seventh surely began later.
            while (reads < after + 2 && failed == 0 && wrongBytes == 0) {
                std::this_thread::yield();
            }
            // The reader uses this round's variables and descriptor, so it must be stopped and
            // joined before they go.
            stop = true;
            reader.join();
            ::close(fd);
        }
        EXPECT_EQ(0, wrongBytes.load()) << "a read was of the file saved over the name, round " << rounds;
        EXPECT_EQ(0, failed.load()) << "a read failed in round " << rounds << ": " << std::strerror(error);
        std::cout << c.name << ": " << rounds << " rounds\n";
    }
}
