#include <dirent.h>

#include <algorithm>
#include <signal.h>

#include "BVHFSUncompressor.h"
#include "ViewFixture.h"

namespace {

// Files the view's process holds open that were removed from their folder.
int removedFilesHeldBy(pid_t pid)
{
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    DIR* entries = ::opendir(folder.c_str());
    int count = 0;
    while (entries) {
        dirent* entry = ::readdir(entries);
        if (!entry) {
            break;
        }
        char target[4096] = {};
        if (::readlink((folder + "/" + entry->d_name).c_str(), target, sizeof target - 1) > 0 &&
            std::strstr(target, " (deleted)")) {
            ++count;
        }
    }
    if (entries) {
        ::closedir(entries);
    }
    return count;
}

}  // namespace

class ViewLifetimeTest : public ViewTest {};

TEST_F(ViewLifetimeTest, ASwapBeneathAnOpenFileKeepsTheReaderAndTheNextOpenSeesTheNewFile)
{
    const auto contents = testfiles::compressibleBytes(500000, 21);
    testfiles::writeFile(folder + "/doc", contents);
    mount();

    const std::string path = folder + "/doc";
    const int reader = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);
    std::vector<uint8_t> first(1000);
    ASSERT_EQ(1000, ::pread(reader, first.data(), first.size(), 0));

    // The engine compresses the real file beneath the view, as the helper does.
    CRError error;
    ASSERT_TRUE(BVHFSCompressedFileRepresentation::compressInPlacePath(view->real("doc"), &error))
        << error.description;
    ASSERT_EQ(compressedfiles::State::Compressed, realState("doc"));

    std::vector<uint8_t> rest(contents.size());
    EXPECT_EQ(ssize_t(contents.size()), ::pread(reader, rest.data(), rest.size(), 0)) << "the reader goes on";
    EXPECT_EQ(contents, rest);
    EXPECT_EQ(1, removedFilesHeldBy(view->pid())) << "the old file is held while the reader has it";
    ::close(reader);
    EXPECT_EQ(contents, testfiles::readFile(path)) << "a new open reads the compressed file";
    EXPECT_EQ(0, removedFilesHeldBy(view->pid())) << "and the old file is released";

    // And back: expanded beneath the view, the view serves the plain file.
    ASSERT_TRUE(BVHFSUncompressor::expandInPlacePath(view->real("doc"), &error)) << error.description;
    EXPECT_EQ(contents, testfiles::readFile(path));
}

TEST_F(ViewLifetimeTest, AKilledViewFailsItsOpenFilesAndTheFolderCanBeMountedAgain)
{
    const auto contents = testfiles::compressibleBytes(300000, 22);
    compressedFile("doc", contents);
    mount();
    const std::string path = folder + "/doc";
    const int reader = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);

    view->kill();
    std::vector<uint8_t> bytes(4096);
    errno = 0;
    EXPECT_EQ(-1, ::pread(reader, bytes.data(), bytes.size(), 100000)) << "an error, never wrong bytes";
    EXPECT_EQ(ENOTCONN, errno);
    ::close(reader);
    struct stat st {};
    EXPECT_EQ(-1, ::stat(path.c_str(), &st));

    ASSERT_TRUE(view->unmount(true));
    view.reset();
    mount();
    EXPECT_EQ(contents, testfiles::readFile(path));
}

TEST_F(ViewLifetimeTest, AnUnmountWhileBusyDetachesLazilyAndOpenFilesKeepWorking)
{
    const auto contents = testfiles::compressibleBytes(300000, 23);
    compressedFile("doc", contents);
    mount();
    const std::string path = folder + "/doc";
    const int reader = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);

    EXPECT_FALSE(view->unmount(false)) << "busy";
    ASSERT_TRUE(view->unmount(true));
    EXPECT_FALSE(view->mounted());
    EXPECT_EQ(compressedfiles::State::Compressed, compressedfiles::stateOf(path)) << "the real folder is back";

    std::vector<uint8_t> bytes(contents.size());
    EXPECT_EQ(ssize_t(contents.size()), ::pread(reader, bytes.data(), bytes.size(), 0));
    EXPECT_EQ(contents, bytes);
    ::close(reader);
    EXPECT_EQ(0, view->waitForExit()) << "the view ends once its last file is closed";
}

TEST_F(ViewLifetimeTest, AWriterThroughTheViewKeepsTheEngineFromSwappingAndLosesNothing)
{
    const auto contents = testfiles::compressibleBytes(400000, 24);
    testfiles::writeFile(folder + "/log", contents);
    mount();
    const std::string path = folder + "/log";
    const int writer = ::open(path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(6, ::write(writer, "first\n", 6));

    // The view holds the real file open for writing, as the writer does:
    // the engine sees a writer and leaves the file alone.
    CRError error;
    EXPECT_FALSE(BVHFSCompressedFileRepresentation::compressInPlacePath(view->real("log"), &error));
    EXPECT_EQ(compressedfiles::State::Plain, realState("log")) << error.description;

    ASSERT_EQ(7, ::write(writer, "second\n", 7));
    ::close(writer);
    auto expected = contents;
    for (const char* line : {"first\n", "second\n"}) {
        expected.insert(expected.end(), line, line + std::strlen(line));
    }
    EXPECT_EQ(expected, testfiles::readFile(path));

    // Once the writer is gone the engine may compress it, and nothing is lost.
    ASSERT_TRUE(BVHFSCompressedFileRepresentation::compressInPlacePath(view->real("log"), &error))
        << error.description;
    EXPECT_EQ(expected, testfiles::readFile(path));
}

TEST_F(ViewLifetimeTest, AListingKeptByTheKernelGoesWhenTheFolderChangesBeneath)
{
    testfiles::writeFile(folder + "/first", std::string("1\n"));
    mount();
    EXPECT_EQ((std::vector<std::string> {"first"}), testfiles::folderEntries(folder));

    // As the helper does: beneath the view, never through it.
    compressedfiles::waitForNextTimestampTick();
    testfiles::writeFile(view->real("second"), std::string("2\n"));
    auto entries = testfiles::folderEntries(folder);
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ((std::vector<std::string> {"first", "second"}), entries);
}
