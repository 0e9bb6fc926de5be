// Files changed while a client holds them, or changed beneath the view
// since the kernel last asked: what the client sees is what the file holds.
#include <linux/fs.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>

#include <atomic>
#include <thread>

#include "BVHFSUncompressor.h"
#include "ViewControlSocket.h"
#include "ViewFixture.h"

class ViewChangedFilesTest : public ViewTest {};

// A file whose name is removed or replaced while a program holds it stays
// the program's, as on any file system: its status (fstat), its bytes,
// and its writes (a temporary file opened, removed, written and read
// back; a compressed file is written as its contents). The kernel tells the view of no open, so the
// view holds the file of a name it removes or replaces.
TEST_F(ViewChangedFilesTest, AnOpenFileKeepsItsStatusAfterItsNameIsGone)
{
    const auto contents = testfiles::compressibleBytes(150000, 21);
    const std::string plain = "plain text\n";
    enum class Gone { RemovedThroughTheView, ReplacedThroughTheView, RemovedBeneath };
    struct Case {
        bool compressed;
        Gone how;
        const char* trace;
        bool linked = false;  // with another name, which sees its writes
    };
    const Case cases[] = {
        {true, Gone::RemovedThroughTheView, "compressed, removed through the view"},
        {false, Gone::RemovedThroughTheView, "plain, removed through the view"},
        {true, Gone::ReplacedThroughTheView, "compressed, replaced through the view"},
        {false, Gone::ReplacedThroughTheView, "plain, replaced through the view"},
        {true, Gone::RemovedBeneath, "compressed, removed beneath"},
        {false, Gone::RemovedThroughTheView, "plain of two names, one removed through the view", true},
    };
    int index = 0;
    for (const Case& c : cases) {
        const std::string name = "held" + std::to_string(index++);
        if (c.compressed) {
            compressedFile(name, contents);
        }
    }
    mount();
    index = 0;
    for (const Case& c : cases) {
        const std::string name = "held" + std::to_string(index++);
        if (!c.compressed) {
            // Made through the view: the view never looked its name up.
            testfiles::writeFile(folder + "/" + name, plain);
        }
        if (c.linked) {
            ASSERT_EQ(0, ::link((folder + "/" + name).c_str(), (folder + "/" + name + ".link").c_str()));
        }
    }
    index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.trace);
        const std::string name = "held" + std::to_string(index++);
        const std::string path = folder + "/" + name;
        const int fd = ::open(path.c_str(), c.how == Gone::RemovedBeneath ? O_RDONLY : O_RDWR);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        switch (c.how) {
        case Gone::RemovedThroughTheView:
            ASSERT_EQ(0, ::unlink(path.c_str()));
            break;
        case Gone::ReplacedThroughTheView:
            testfiles::writeFile(path + ".new", std::string("another file"));
            ASSERT_EQ(0, ::rename((path + ".new").c_str(), path.c_str()));
            break;
        case Gone::RemovedBeneath:
            ASSERT_EQ(0, ::unlink(view->real(name).c_str()));
            break;
        }
        const std::string expected = c.compressed ? std::string(contents.begin(), contents.end()) : plain;
        // Nothing of it kept by the kernel: the reads below reach the view.
        ASSERT_EQ(0, ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED));
        struct stat st {};
        EXPECT_EQ(0, ::fstat(fd, &st)) << std::strerror(errno);
        EXPECT_EQ(off_t(expected.size()), st.st_size);
        std::string head(5, 0);
        EXPECT_EQ(5, ::pread(fd, head.data(), 5, 0)) << std::strerror(errno);
        EXPECT_EQ(expected.substr(0, 5), head);
        if (c.how != Gone::RemovedBeneath) {
            EXPECT_EQ(4, ::pwrite(fd, "HELD", 4, 0)) << std::strerror(errno);
            // Read back from the file, not from the kernel's pages.
            ASSERT_EQ(0, ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED));
            std::string back(plain.size(), 0);
            EXPECT_EQ(ssize_t(plain.size()), ::pread(fd, back.data(), back.size(), 0)) << std::strerror(errno);
            EXPECT_EQ("HELD" + expected.substr(4, plain.size() - 4), back);
            EXPECT_EQ(0, ::fstat(fd, &st));
            EXPECT_EQ(off_t(expected.size()), st.st_size) << "nothing else changed";
            if (c.linked) {
                const auto other = testfiles::readFile(view->real(name + ".link"));
                EXPECT_EQ("HELD" + expected.substr(4), std::string(other.begin(), other.end())) << "its other name";
            }
        }
        ::close(fd);
    }
}

// A reader of a compressed file, as `tail -f` is, while another program
// appends through the view (which expands the file first): the reader reads
// on past the old end and finds what was appended.
TEST_F(ViewChangedFilesTest, AReaderOfACompressedFileSeesWhatIsAppendedThroughTheView)
{
    const auto contents = testfiles::compressibleBytes(120000, 25);
    compressedFile("log", contents);
    mount();
    const std::string path = folder + "/log";
    const int reader = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);
    std::vector<uint8_t> head(100);
    ASSERT_EQ(100, ::pread(reader, head.data(), head.size(), 0));

    const int writer = ::open(path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(writer, 0) << std::strerror(errno);
    ASSERT_EQ(9, ::write(writer, "appended\n", 9));
    ::close(writer);
    EXPECT_EQ(compressedfiles::State::Plain, realState("log"));

    std::vector<uint8_t> tail(64);
    EXPECT_EQ(9, ::pread(reader, tail.data(), tail.size(), off_t(contents.size())));
    EXPECT_EQ("appended\n", std::string(tail.begin(), tail.begin() + 9));
    EXPECT_EQ(100, ::pread(reader, head.data(), head.size(), 1000));
    EXPECT_TRUE(std::equal(head.begin(), head.end(), contents.begin() + 1000));
    ::close(reader);
}

// A reader holding a file (as `tail -F` does, the number kept) while the
// engine replaces it beneath by one of the same contents, compressed or
// plain, and then another program writes through the view: the reader reads
// what was written, as on a disk. A reader of a file a program replaced
// through the view keeps what it opened; one a program replaced beneath
// reads what the name holds once the view is told (the view serves no
// open, so its node is the name).
TEST_F(ViewChangedFilesTest, AReaderFollowsTheEnginesSwapsBeneathButNotAProgramsSaveThroughTheView)
{
    const auto contents = testfiles::compressibleBytes(90000, 26);
    const std::string old(contents.begin(), contents.end());
    enum class Beneath { Compressed, Expanded, SavedByAProgram, NothingButASaveThroughTheView };
    struct Case {
        const char* name;
        bool compressedFirst;  // before the reader opens it
        Beneath beneath;
        bool emptying;  // the writer opens with O_TRUNC, else O_APPEND
        bool follows;
    };
    const Case cases[] = {
        {"plain, compressed beneath, appended to", false, Beneath::Compressed, false, true},
        {"plain, compressed beneath, emptied and written", false, Beneath::Compressed, true, true},
        {"compressed, expanded beneath, appended to", true, Beneath::Expanded, false, true},
        // The node is the name: a program holding it reads what the name
        // holds once the view is told (or the minute is over), saved
        // beneath or swapped by the engine alike.
        {"plain, saved beneath by a program, appended to", false, Beneath::SavedByAProgram, false, true},
        {"plain, saved by rename through the view, appended to", false, Beneath::NothingButASaveThroughTheView,
         false, false},
    };
    int index = 0;
    for (const Case& c : cases) {
        const std::string name = "log" + std::to_string(index++);
        if (c.compressedFirst) {
            compressedFile(name, contents);
        } else {
            testfiles::writeFile(folder + "/" + name, contents);
        }
    }
    mount();
    index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "log" + std::to_string(index++);
        const std::string path = folder + "/" + name;
        const int reader = ::open(path.c_str(), O_RDONLY);
        ASSERT_GE(reader, 0) << std::strerror(errno);
        struct stat before {};
        ASSERT_EQ(0, ::fstat(reader, &before));
        std::vector<uint8_t> head(100);
        ASSERT_EQ(100, ::pread(reader, head.data(), head.size(), 0));

        CRError error;
        switch (c.beneath) {
        case Beneath::Compressed:
            ASSERT_TRUE(BVHFSCompressedFileRepresentation::compressInPlacePath(view->real(name), &error))
                << error.description;
            ASSERT_EQ(compressedfiles::State::Compressed, realState(name));
            break;
        case Beneath::Expanded:
            ASSERT_TRUE(BVHFSUncompressor::expandInPlacePath(view->real(name), &error)) << error.description;
            ASSERT_EQ(compressedfiles::State::Plain, realState(name));
            break;
        case Beneath::SavedByAProgram:
            testfiles::writeFile(view->real(name + ".new"), std::string(old.size(), 'e'));
            ASSERT_EQ(0, ::rename(view->real(name + ".new").c_str(), view->real(name).c_str()));
            // The kernel opens files without the view, so the view learns
            // of a save beneath when told, or within the minute.
            ASSERT_EQ(0, ViewControlSocket::tellChanged(folder, {name}));
            break;
        case Beneath::NothingButASaveThroughTheView:
            testfiles::writeFile(path + ".new", std::string(old.size(), 'e'));
            ASSERT_EQ(0, ::rename((path + ".new").c_str(), path.c_str()));
            break;
        }
        if (c.beneath != Beneath::NothingButASaveThroughTheView) {
            struct stat now {};
            ASSERT_EQ(0, ::stat(path.c_str(), &now));
            ASSERT_EQ(before.st_ino, now.st_ino) << "the number stays, so a program holds on to its descriptor";
        }

        const int writer = ::open(path.c_str(), O_WRONLY | (c.emptying ? O_TRUNC : O_APPEND));
        ASSERT_GE(writer, 0) << std::strerror(errno);
        ASSERT_EQ(9, ::write(writer, "appended\n", 9));
        ::close(writer);

        const std::string now = c.beneath == Beneath::SavedByAProgram ? std::string(old.size(), 'e') : old;
        const std::string expected = !c.follows ? old : c.emptying ? "appended\n" : now + "appended\n";
        std::string seen(old.size() + 100, 0);
        const ssize_t n = ::pread(reader, seen.data(), seen.size(), 0);
        ASSERT_GE(n, 0) << std::strerror(errno);
        seen.resize(size_t(n));
        EXPECT_EQ(expected.size(), seen.size());
        EXPECT_TRUE(seen == expected) << "the reader read " << seen.size() << " bytes, not what it should";
        ::close(reader);
    }
}

// A file replaced beneath the view by one of another size, as the helper's
// swap does (telling the view), just after the kernel learnt the old size
// and the view read the old file: a reader that opens it now gets all of
// the new one, not the file the view held. (Replaced by a program that
// does not tell the view, it shows within the minute: the kernel opens
// files without the view.)
TEST_F(ViewChangedFilesTest, AReaderGetsTheWholeFileJustAfterItChangedBeneath)
{
    const auto small = testfiles::compressibleBytes(17332, 22);
    const auto large = testfiles::compressibleBytes(208890, 23);
    testfiles::writeFile(folder + "/file", small);
    compressedFile("large", large);
    mount();

    struct stat st {};
    ASSERT_EQ(0, ::stat((folder + "/file").c_str(), &st));
    ASSERT_EQ(off_t(small.size()), st.st_size);
    ASSERT_EQ(small.size(), testfiles::readFile(folder + "/file").size());
    // As the helper's swap installs a file: by rename, beneath.
    ASSERT_EQ(0, ::rename(view->real("large").c_str(), view->real("file").c_str()));
    ASSERT_EQ(0, ViewControlSocket::tellChanged(folder, {"file"}));
    const auto read = testfiles::readFile(folder + "/file");
    EXPECT_EQ(large.size(), read.size()) << "right after the view was told";
    EXPECT_TRUE(large == read);
    ASSERT_EQ(0, ::stat((folder + "/file").c_str(), &st));
    EXPECT_EQ(off_t(large.size()), st.st_size);
}

// The helper's expansions and compressions beneath replace a file by
// another of the same contents, one compressed, one plain: whenever the
// view is asked, in the middle of such a swap too, the size is the
// contents' size, never the image's length.
TEST_F(ViewChangedFilesTest, TheSizeIsTheContentsSizeWhileSwapsGoOnBeneath)
{
    const auto contents = testfiles::compressibleBytes(208890, 24);
    compressedFile("file", contents);
    testfiles::writeFile(folder + "/plain", contents);
    mount();

    std::atomic<bool> stop {false};
    std::atomic<int> swaps {0};
    std::thread swapper([&] {
        const std::string file = view->real("file");
        const std::string plain = view->real("plain");
        while (!stop) {
            if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, plain.c_str(), RENAME_EXCHANGE) == 0) {
                ++swaps;
            }
            // One swap at a time, as the helper swaps a file, not two
            // within one look of the view.
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    });
    int wrong = 0;
    off_t wrongSize = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    int asked = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        struct statx st {};
        // Past the kernel's cache: every call reaches the view.
        if (::statx(AT_FDCWD, (folder + "/file").c_str(), AT_STATX_FORCE_SYNC, STATX_SIZE, &st) == 0) {
            ++asked;
            if (st.stx_size != contents.size()) {
                ++wrong;
                wrongSize = off_t(st.stx_size);
            }
        }
    }
    stop = true;
    swapper.join();
    EXPECT_GT(swaps.load(), 100);
    EXPECT_EQ(0, wrong) << wrong << " of " << asked << " answers gave " << wrongSize << " bytes";
}

// A removal through the view that fails (an append-only folder) leaves the
// engine nothing to notice: the file held for it is opened for reading,
// so its close is no close after writing (which would send the engine to
// look at the file again and break its lease).
TEST_F(ViewChangedFilesTest, ARemovalThatFailsClosesNoFileForWriting)
{
    ASSERT_EQ(0, ::mkdir((folder + "/kept").c_str(), 0755));
    testfiles::writeFile(folder + "/kept/file", std::string("plain text\n"));
    mount();
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, view->real("kept/file").c_str(), IN_CLOSE_WRITE), 0);
    const int kept = ::open(view->real("kept").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(kept, 0);
    int flags = 0;
    if (::ioctl(kept, FS_IOC_GETFLAGS, &flags) != 0 || (flags |= FS_APPEND_FL, ::ioctl(kept, FS_IOC_SETFLAGS, &flags)) != 0) {
        ::close(kept);
        ::close(watch);
        GTEST_SKIP() << "no append-only folders here: " << std::strerror(errno);
    }
    const int removed = ::unlink((folder + "/kept/file").c_str());
    const int error = errno;
    flags &= ~FS_APPEND_FL;
    EXPECT_EQ(0, ::ioctl(kept, FS_IOC_SETFLAGS, &flags));
    ::close(kept);
    EXPECT_EQ(-1, removed);
    EXPECT_EQ(EPERM, error);
    // The view answers before it closes what it opened: a moment for it.
    pollfd ready {watch, POLLIN, 0};
    EXPECT_EQ(0, ::poll(&ready, 1, 300)) << "the file was closed after writing";
    ::close(watch);
    const auto left = testfiles::readFile(folder + "/kept/file");
    EXPECT_EQ("plain text\n", std::string(left.begin(), left.end()));
}
