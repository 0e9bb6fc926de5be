// The view as an instance of its unit under a real user service manager, as
// packaged: `systemd --user` in a mount namespace this test shares (so the
// view its unit mounts is the test's too), the unit made from the template,
// the view started and stopped by ViewLauncher.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include "BVCompressionSignature.h"
#include "BVHFSCompressedFileRepresentation.h"
#include "CompressedFiles.h"
#include "HFSFileLayer.h"
#include "MountedView.h"
#include "ProgramRun.h"
#include "TemporaryFolder.h"
#include "UserManagerRig.h"
#include "ViewLauncher.h"
#include "ViewMountState.h"

namespace {

using Clock = std::chrono::steady_clock;

// The view's unit template as installed, with the programs of this build.
std::string viewUnit()
{
    std::string unit = testfiles::readText(std::string(CRAMBLE_SOURCE_DIR) + "/packaging/cramblefs@.service.in");
    const std::pair<std::string, std::string> replaced[] = {
        {"@CRAMBLE_CRAMBLEFS_PATH@", std::string(CRAMBLE_TEST_BINARY_DIR) + "/cramblefs"},
        {"@CRAMBLE_FUSERMOUNT@", ProgramRun::findInPath("fusermount3")},
    };
    for (const auto& [placeholder, value] : replaced) {
        for (size_t at = unit.find(placeholder); at != std::string::npos; at = unit.find(placeholder)) {
            unit.replace(at, placeholder.size(), value);
        }
    }
    return unit;
}

}  // namespace

// Every process of the view killed at once (as `systemctl kill`, or the
// kernel out of memory, does): the manager keeps the mount's connection, so
// the mount stays, a reader waits and then gets the right bytes, and the
// folder never shows its raw files. The view started again takes the mount
// up. A stop still takes the mount away.
TEST(ViewUnit, AKillOfEveryProcessOfTheViewKeepsItsMount)
{
    const std::string reason = MountedView::unavailableReason();
    if (!reason.empty()) {
        GTEST_SKIP() << reason;
    }
    if (::geteuid() != 0 || UserManagerRig::managerProgram().empty() || ProgramRun::findInPath("systemctl").empty() ||
        ProgramRun::findInPath("fusermount3").empty() || !std::filesystem::is_directory("/run/systemd")) {
        GTEST_SKIP() << "a user manager needs root, systemd and /run/systemd here";
    }
    TemporaryFolder root;
    ::chmod(root.path().c_str(), 0755);
    const std::string folder = root / "folder";
    ASSERT_EQ(0, ::mkdir(folder.c_str(), 0755));
    const auto contents = testfiles::compressibleBytes(6 << 20, 31);
    const std::string file = folder + "/big";
    testfiles::writeFile(file, contents);
    CRError error;
    ASSERT_TRUE(BVHFSCompressedFileRepresentation::compressInPlacePath(file, &error)) << error.description;
    ASSERT_EQ(compressedfiles::State::Compressed, compressedfiles::stateOf(file));

    UserManagerRig manager(root.path(), {{"cramblefs@.service", viewUnit()}}, UserManagerRig::Namespace::ThisProcess);
    if (!manager.why().empty()) {
        GTEST_SKIP() << manager.why();
    }
    ASSERT_TRUE(ViewLauncher::hasUserManager());
    std::string message;
    ASSERT_EQ(0, ViewLauncher::start(folder, &message)) << message << "\n" << manager.log();
    const std::string unit = ViewLauncher::unitNameFor(folder);
    const std::string first = manager.property(unit, "MainPID");
    ASSERT_NE("0", first) << "the view runs in its unit\n" << manager.systemctl({"status", unit}).out << manager.log();
    ASSERT_EQ("3", manager.property(unit, "NFileDescriptorStore")) << manager.log();

    // A reader reading the file over and over, a part at a time, one pass
    // through a descriptor held across the kill; past the kernel's cache,
    // so that reads reach the view.
    // The gap: from the kill until the view runs again.
    enum Phase { kBefore, kInGap, kAfter };
    std::atomic<bool> stop {false};
    std::atomic<int> phase {kBefore};
    std::atomic<int> passes {0}, wrong {0}, rawSeen {0}, unmounted {0}, callsInGap {0};
    std::atomic<long> longestCall {0};
    const auto timed = [&](auto call) {
        const int phaseBefore = phase;
        const auto before = Clock::now();
        const auto result = call();
        const long took = long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - before).count());
        longestCall = std::max(longestCall.load(), took);
        // Begun in the gap, or begun before it and still waiting in it.
        callsInGap += phaseBefore <= kInGap && phase >= kInGap ? 1 : 0;
        return result;
    };
    std::thread reader([&] {
        std::vector<uint8_t> part(256 << 10);
        while (!stop) {
            const int fd = timed([&] { return ::open(file.c_str(), O_RDONLY); });
            struct stat st {};
            if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_size != off_t(contents.size()) ||
                ::getxattr(file.c_str(), HFSFileLayer::kForkMarkerName, nullptr, 0) >= 0) {
                ++rawSeen;
            }
            for (off_t at = 0; fd >= 0 && at < off_t(contents.size()); at += off_t(part.size())) {
                ::posix_fadvise(fd, at, off_t(part.size()), POSIX_FADV_DONTNEED);
                const ssize_t n = timed([&] { return ::pread(fd, part.data(), part.size(), at); });
                const size_t want = std::min(part.size(), contents.size() - size_t(at));
                if (n != ssize_t(want) || !std::equal(part.begin(), part.begin() + long(want), contents.begin() + at)) {
                    ++wrong;
                }
                if (!ViewMountState::isMountedAt(folder)) {
                    ++unmounted;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            if (fd >= 0) {
                ::close(fd);
            }
            ++passes;
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    phase = kInGap;
    ASSERT_EQ(0, manager.systemctl({"kill", "-s", "KILL", unit}).status);
    const auto killed = Clock::now();
    while (!MountedView::processGone(std::stoi(first)) && Clock::now() - killed < std::chrono::seconds(5)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(MountedView::processGone(std::stoi(first)));
    std::string now;
    while (Clock::now() - killed < std::chrono::seconds(30)) {
        now = manager.property(unit, "MainPID");
        if (now != "0" && now != first && manager.property(unit, "ActiveState") == "active") {
            phase = kAfter;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const int passesAtRestart = passes;
    // Two more passes after the view came back.
    while (passes < passesAtRestart + 2 && Clock::now() - killed < std::chrono::seconds(60)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    stop = true;
    reader.join();
    EXPECT_NE(first, now) << "a new view in the unit\n" << manager.log();
    EXPECT_EQ("active", manager.property(unit, "ActiveState"));
    EXPECT_GE(passes.load(), passesAtRestart + 2);
    EXPECT_EQ(0, wrong.load());
    EXPECT_EQ(0, rawSeen.load()) << "the folder showed its raw files";
    EXPECT_EQ(0, unmounted.load()) << "the mount went away";
    EXPECT_GE(callsInGap.load(), 1) << "no call of the reader's waited for the view started again";
    std::printf("[ MEASURED ] %d passes, %d calls during the gap, the longest waited %ld ms\n",
                passes.load(), callsInGap.load(), longestCall.load());

    // A deliberate stop ends the view and leaves no mount, nothing kept.
    EXPECT_EQ(0, ViewLauncher::stop(folder, &message)) << message;
    EXPECT_FALSE(ViewMountState::isMountedAt(folder));
    EXPECT_EQ("inactive", manager.property(unit, "ActiveState")) << manager.systemctl({"status", unit}).out;
    EXPECT_EQ("0", manager.property(unit, "NFileDescriptorStore"));
    EXPECT_EQ(compressedfiles::State::Compressed, compressedfiles::stateOf(file)) << "the real file beneath";
}
