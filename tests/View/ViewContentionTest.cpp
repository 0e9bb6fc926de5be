// Another process holding a compressed file's real bytes for writing (a
// program beneath the view, the engine's own brief checks) is contention:
// a writer through the view waits for it, as it would for a lock, and is
// never told EIO.
#include <atomic>
#include <thread>

#include "ViewFixture.h"

// Appends through the mounted view are set against other work on the same real files. First a
// descriptor opened beneath the view holds a compressed file for writing while a thread tries to
// append, and the thread must get no further until that descriptor is closed. Then one appending
// thread for each of three files runs while crambler compresses the folder and expands single
// files. Both tests end by reading the files back through the view and comparing them with the
// original contents plus the lines appended.
class ViewContentionTest : public ViewTest {};

TEST_F(ViewContentionTest, AWriterWaitsWhileTheRealFileIsHeldForWriting)
{
    const auto contents = testfiles::compressibleBytes(200000, 71);
    const std::string path = compressedFile("file", contents);
    mount();

    const int holder = ::open(view->real("file").c_str(), O_WRONLY);
    ASSERT_GE(holder, 0);
    // Neither a descriptor nor open's failure value of -1, so -2 means the thread has not
    // finished. It is overwritten last, after the write and the close.
    std::atomic<int> opened {-2};
    std::atomic<int> openError {0};
    std::thread writer([&] {
        const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
        openError = fd < 0 ? errno : 0;
        if (fd >= 0) {
            EXPECT_EQ(6, ::write(fd, "added\n", 6));
            ::close(fd);
        }
        opened = fd;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(-2, opened.load()) << "the writer waits while the real file is held (error " << openError << ")";
    ::close(holder);
    // The holder has to be closed before this join: a writer still waiting for it would never end.
    writer.join();
    ASSERT_EQ(0, openError.load()) << std::strerror(openError);

    auto expected = contents;
    expected.insert(expected.end(), {'a', 'd', 'd', 'e', 'd', '\n'});
    EXPECT_EQ(expected, testfiles::readFile(path));
    EXPECT_EQ(compressedfiles::State::Plain, realState("file"));
}

// Writers through the view while files are compressed and expanded beneath
// it, over and over: every write lands, none fails.
TEST_F(ViewContentionTest, WritersThroughTheViewLoseNothingWhileTheToolsWorkBeneath)
{
    const std::string crambler = std::string(CRAMBLE_TEST_BINARY_DIR) + "/crambler";
    constexpr int kFiles = 3;
    std::vector<std::vector<uint8_t>> expected;
    for (int i = 0; i < kFiles; ++i) {
        expected.push_back(testfiles::compressibleBytes(150000, 80 + i));
        compressedFile("f" + std::to_string(i), expected.back());
    }
    mount();

    std::atomic<bool> stop {false};
    std::atomic<int> failures {0};
    std::string firstFailure;
    std::mutex failureMutex;
    std::vector<std::thread> writers;
    // Sized before the threads start and never resized after; each thread adds to its own inner
    // vector alone, so no lock is needed, and the test reads them after the joins.
    std::vector<std::vector<std::string>> written(kFiles);
    for (int i = 0; i < kFiles; ++i) {
        writers.emplace_back([&, i] {
            const std::string path = folder + "/f" + std::to_string(i);
            // At least five attempts are made even if the tools finish early; a failed attempt
            // counts as one.
            for (int line = 0; !stop || line < 5; ++line) {
                const std::string text = "line " + std::to_string(line) + " of writer " + std::to_string(i) + "\n";
                const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
                const bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == ssize_t(text.size());
                // Kept before close, which may set errno itself.
                const int error = errno;
                if (fd >= 0) {
                    ::close(fd);
                }
                if (!ok) {
                    std::lock_guard lock(failureMutex);
                    if (failures++ == 0) {
                        firstFailure = text + std::strerror(error);
                    }
                    continue;
                }
                written[size_t(i)].push_back(text);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }
    // The tools, beneath the view, for a few rounds: compress everything,
    // then expand one.
    for (int round = 0; round < 3; ++round) {
        runCommand({"sh", "-c", "'" + crambler + "' compress -q -r '" + folder + "' >/dev/null 2>&1"});
        runCommand({"sh", "-c", "'" + crambler + "' expand -q '" + folder + "/f" + std::to_string(round) +
                                    "' >/dev/null 2>&1"});
    }
    stop = true;
    for (auto& writer : writers) {
        writer.join();
    }
    EXPECT_EQ(0, failures.load()) << firstFailure;
    for (int i = 0; i < kFiles; ++i) {
        // With one writer to a file, the order of its successful appends is the order of the lines
        // in it.
        auto whole = expected[size_t(i)];
        for (const std::string& text : written[size_t(i)]) {
            whole.insert(whole.end(), text.begin(), text.end());
        }
        EXPECT_TRUE(whole == testfiles::readFile(folder + "/f" + std::to_string(i)))
            << "f" << i << ": " << written[size_t(i)].size() << " lines written";
    }
}
