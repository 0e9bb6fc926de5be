// Files changed while a client holds them, or changed beneath the view
// since the kernel last asked: what the client sees is what the file holds.
#include <atomic>
#include <thread>

#include "BVHFSUncompressor.h"
#include "ViewFixture.h"

class ViewChangedFilesTest : public ViewTest {};

// fstat of a descriptor whose name is gone answers for the file the client
// holds, as on any file system.
TEST_F(ViewChangedFilesTest, AnOpenFileKeepsItsStatusAfterItsNameIsGone)
{
    const auto contents = testfiles::compressibleBytes(150000, 21);
    compressedFile("compressed", contents);
    testfiles::writeFile(folder + "/plain", std::string("plain text\n"));
    mount();

    struct Case {
        const char* name;
        off_t size;
        bool beneath;  // removed beneath the view rather than through it
    };
    for (const Case& c : {Case {"compressed", off_t(contents.size()), false}, Case {"plain", 11, false},
                          Case {"compressed", off_t(contents.size()), true}}) {
        SCOPED_TRACE(std::string(c.name) + (c.beneath ? " removed beneath" : " removed through the view"));
        if (c.beneath) {
            view.reset();
            compressedFile(c.name, contents);
            mount();
        }
        const std::string path = folder + "/" + c.name;
        const int fd = ::open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(0, ::unlink((c.beneath ? view->real(c.name) : path).c_str()));
        struct stat st {};
        EXPECT_EQ(0, ::fstat(fd, &st)) << std::strerror(errno);
        EXPECT_EQ(c.size, st.st_size);
        std::vector<uint8_t> head(5);
        EXPECT_EQ(5, ::pread(fd, head.data(), 5, 0));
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
// keeps what it opened.
TEST_F(ViewChangedFilesTest, AReaderFollowsTheEnginesSwapsBeneathButNotAProgramsSave)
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
        {"plain, saved beneath by a program, appended to", false, Beneath::SavedByAProgram, false, false},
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

        const std::string expected = !c.follows ? old : c.emptying ? "appended\n" : old + "appended\n";
        std::string seen(old.size() + 100, 0);
        const ssize_t n = ::pread(reader, seen.data(), seen.size(), 0);
        ASSERT_GE(n, 0) << std::strerror(errno);
        seen.resize(size_t(n));
        EXPECT_EQ(expected.size(), seen.size());
        EXPECT_TRUE(seen == expected) << "the reader read " << seen.size() << " bytes, not what it should";
        ::close(reader);
    }
}

// A file replaced beneath the view by one of another size, just after the
// kernel learnt the old size: a reader that opens it now gets all of it.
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
    // As the helper's swap installs a file: by rename, beneath.
    ASSERT_EQ(0, ::rename(view->real("large").c_str(), view->real("file").c_str()));
    const auto read = testfiles::readFile(folder + "/file");
    EXPECT_EQ(large.size(), read.size()) << "within the second the kernel keeps attributes";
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
