#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "ViewOpenFile.h"

// A serving thread answers a read while it still holds the file: the kernel
// may then send the file's release to another thread before the first lets
// go. Closing the file waits for it; freed at once, the first thread's
// letting go would write into freed memory, or into the next file opened
// there, whose lock then never grants again.
TEST(ViewOpenFile, ClosingWaitsForAThreadStillHoldingTheFile)
{
    auto* file = new ViewOpenFile(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    std::atomic<bool> closing {false};
    std::atomic<bool> closed {false};
    std::thread releaser;
    {
        const auto inUse = file->use();  // the thread that answered
        releaser = std::thread([&] {
            closing = true;
            delete file;
            closed = true;
        });
        while (!closing) {
            std::this_thread::yield();
        }
        // Time enough for a close that does not wait to be over.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(closed.load());
    }
    releaser.join();
    EXPECT_TRUE(closed.load());
}
