#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "BVCompressionSignature.h"
#include "BVHFSCompressedFileRepresentation.h"
#include "CompressedFiles.h"
#include "MountedView.h"
#include "TemporaryFolder.h"

// A folder of real files, some compressed by the engine, with the view
// mounted over it. Paths under folder go through the view; view->real()
// reaches the files beneath it.
class ViewTest : public ::testing::Test {
protected:
    TemporaryFolder top;
    std::string folder = top / "folder";
    std::unique_ptr<MountedView> view;

    void SetUp() override
    {
        const std::string reason = MountedView::unavailableReason();
        if (!reason.empty()) {
            GTEST_SKIP() << reason;
        }
        ASSERT_EQ(0, ::mkdir(folder.c_str(), 0755));
    }

    void TearDown() override { view.reset(); }

    void mount()
    {
        view = std::make_unique<MountedView>(folder);
        ASSERT_TRUE(view->mounted()) << "cramblefs did not mount over " << folder;
    }

    // A file written and compressed before the view is mounted.
    std::string compressedFile(const std::string& name, const std::vector<uint8_t>& bytes)
    {
        const std::string path = folder + "/" + name;
        testfiles::writeFile(path, bytes);
        // With the signature the helper installs, as the helper compresses.
        const auto signature = [](uint64_t size) {
            BVCompressionSignature made;
            made.lastCompressed =
                std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
            made.uncompressedSize = size;
            return BVHFSCompressedFileRepresentation::Attributes {{BVCompressionSignature::kAttributeName, made.encode()}};
        };
        CRError error;
        EXPECT_TRUE(BVHFSCompressedFileRepresentation::compressInPlacePath(path, &error, nullptr, nullptr, nullptr,
                                                                           signature))
            << name << ": " << error.description;
        EXPECT_EQ(compressedfiles::State::Compressed, compressedfiles::stateOf(path)) << name;
        return path;
    }

    // What the file beneath the view is now (the test's own descriptor of
    // the folder reaches under the mount).
    compressedfiles::State realState(const std::string& name) const
    {
        return compressedfiles::stateOf(view->real(name));
    }

    // Runs a program to its end; its exit status, or -1.
    static int runCommand(const std::vector<std::string>& words)
    {
        const pid_t child = ::fork();
        if (child == 0) {
            std::vector<char*> argv;
            for (const auto& word : words) {
                argv.push_back(const_cast<char*>(word.c_str()));
            }
            argv.push_back(nullptr);
            ::execvp(argv[0], argv.data());
            ::_exit(127);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    static std::vector<uint8_t> readAt(const std::string& path, off_t offset, size_t size)
    {
        std::vector<uint8_t> bytes(size);
        const int fd = ::open(path.c_str(), O_RDONLY);
        if (fd < 0) {
            return {};
        }
        const ssize_t n = ::pread(fd, bytes.data(), size, offset);
        ::close(fd);
        bytes.resize(n < 0 ? 0 : size_t(n));
        return bytes;
    }
};
