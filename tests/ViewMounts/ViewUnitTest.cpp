// The view as an instance of its unit under a real user service manager, as
// packaged: `systemd --user` in a mount namespace this test shares (so the
// view its unit mounts is the test's too), the unit made from the template,
// the view started and stopped by ViewLauncher.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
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
#include <memory>
#include <sstream>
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
#include "ScopedEnvironment.h"
#include "TemporaryFolder.h"
#include "ViewLauncher.h"
#include "ViewMountState.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string managerProgram()
{
    for (const char* candidate : {"/lib/systemd/systemd", "/usr/lib/systemd/systemd"}) {
        if (::access(candidate, X_OK) == 0) {
            return candidate;
        }
    }
    return {};
}

std::string readAll(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A user manager of the test's own, in a mount namespace the test process
// enters first: the manager takes the machine for one booted with systemd
// there (a /run/systemd/system of its own), and the mounts its units make
// are the test's. Stopped, with every unit it runs, at the end.
class UserManagerHere {
public:
    // units: file names and texts, installed before it starts.
    UserManagerHere(const TemporaryFolder& root, const std::vector<std::pair<std::string, std::string>>& units)
        : root_(root.path())
    {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", "/run/systemd", "tmpfs", 0, nullptr) != 0 ||
            ::mkdir("/run/systemd/system", 0755) != 0) {
            why_ = std::string("no mount namespace of its own: ") + std::strerror(errno);
            return;
        }
        ::mkdir(runtime().c_str(), 0700);
        const std::string unitFolder = root_ + "/config/systemd/user";
        std::filesystem::create_directories(unitFolder);
        for (const auto& [name, text] : units) {
            std::ofstream(unitFolder + "/" + name) << text;
        }
        environment_ = {"XDG_RUNTIME_DIR=" + runtime(), "HOME=" + root_, "XDG_CONFIG_HOME=" + root_ + "/config",
                        "PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin", "ASAN_OPTIONS=detect_leaks=0"};
        std::string program = managerProgram();
        std::string user = "--user";
        std::vector<char*> argv {program.data(), user.data(), nullptr};
        std::vector<char*> envp;
        for (auto& entry : environment_) {
            envp.push_back(entry.data());
        }
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, (root_ + "/manager.log").c_str(), O_WRONLY | O_CREAT, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        runtimeVariable_ = std::make_unique<ScopedEnvironment>("XDG_RUNTIME_DIR", runtime());
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        while (pid_ > 0 && Clock::now() < deadline) {
            struct stat status {};
            if (::stat((runtime() + "/systemd/private").c_str(), &status) == 0 && !systemctl({"is-system-running"}).empty()) {
                return;
            }
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        why_ = "no user manager could be started here: " + readAll(root_ + "/manager.log");
    }
    ~UserManagerHere()
    {
        if (pid_ <= 0) {
            return;
        }
        ::kill(pid_, SIGTERM);  // it stops every unit it runs
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
            if (Clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    // Empty once it runs.
    const std::string& why() const { return why_; }
    std::string runtime() const { return root_ + "/run"; }
    std::string log() const { return readAll(root_ + "/manager.log"); }
    // `systemctl --user ARGUMENTS...`; its output without the last newline.
    std::string systemctl(const std::vector<std::string>& arguments) const
    {
        std::string command = "systemctl --user";
        for (const std::string& argument : arguments) {
            command += " '" + argument + "'";  // unit names hold backslashes
        }
        std::string output;
        FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
        if (!pipe) {
            return output;
        }
        char buffer[4096];
        size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
            output.append(buffer, n);
        }
        ::pclose(pipe);
        while (!output.empty() && output.back() == '\n') {
            output.pop_back();
        }
        return output;
    }
    std::string property(const std::string& unit, const std::string& name) const
    {
        return systemctl({"show", "-p", name, "--value", unit});
    }

private:
    std::string root_;
    std::string why_;
    std::vector<std::string> environment_;
    std::unique_ptr<ScopedEnvironment> runtimeVariable_;
    pid_t pid_ = -1;
};

// The view's unit template as installed, with the programs of this build.
std::string viewUnit()
{
    std::string unit = readAll(std::string(CRAMBLE_SOURCE_DIR) + "/packaging/cramblefs@.service.in");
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
    if (::geteuid() != 0 || managerProgram().empty() || ProgramRun::findInPath("systemctl").empty() ||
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

    UserManagerHere manager(root, {{"cramblefs@.service", viewUnit()}});
    if (!manager.why().empty()) {
        GTEST_SKIP() << manager.why();
    }
    ASSERT_TRUE(ViewLauncher::hasUserManager());
    std::string message;
    ASSERT_EQ(0, ViewLauncher::start(folder, &message)) << message << "\n" << manager.log();
    const std::string unit = ViewLauncher::unitNameFor(folder);
    const std::string first = manager.property(unit, "MainPID");
    ASSERT_NE("0", first) << "the view runs in its unit\n" << manager.systemctl({"status", unit}) << manager.log();
    ASSERT_EQ("3", manager.property(unit, "NFileDescriptorStore")) << manager.log();

    // A reader reading the file over and over, a part at a time, one pass
    // through a descriptor held across the kill; past the kernel's cache,
    // so that reads reach the view.
    std::atomic<bool> stop {false}, gap {false};
    std::atomic<int> passes {0}, wrong {0}, rawSeen {0}, unmounted {0}, startedInGap {0};
    std::atomic<long> longestCall {0};
    const auto timed = [&](auto call) {
        const bool inGap = gap;
        const auto before = Clock::now();
        const auto result = call();
        const long took = long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - before).count());
        longestCall = std::max(longestCall.load(), took);
        startedInGap += inGap ? 1 : 0;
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
    gap = true;
    ASSERT_EQ("", manager.systemctl({"kill", "-s", "KILL", unit}));
    const auto killed = Clock::now();
    while (!MountedView::processGone(std::stoi(first)) && Clock::now() - killed < std::chrono::seconds(5)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(MountedView::processGone(std::stoi(first)));
    std::string now;
    while (Clock::now() - killed < std::chrono::seconds(30)) {
        now = manager.property(unit, "MainPID");
        if (now != "0" && now != first && manager.property(unit, "ActiveState") == "active") {
            gap = false;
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
    EXPECT_GE(startedInGap.load(), 1) << "no call of the reader's waited for the view started again";
    std::printf("[ MEASURED ] %d passes, %d calls made while no view ran, the longest waited %ld ms\n",
                passes.load(), startedInGap.load(), longestCall.load());

    // A deliberate stop ends the view and leaves no mount, nothing kept.
    EXPECT_EQ(0, ViewLauncher::stop(folder, &message)) << message;
    EXPECT_FALSE(ViewMountState::isMountedAt(folder));
    EXPECT_EQ("inactive", manager.property(unit, "ActiveState"));
    EXPECT_EQ("0", manager.property(unit, "NFileDescriptorStore"));
    EXPECT_EQ(compressedfiles::State::Compressed, compressedfiles::stateOf(file)) << "the real file beneath";
}
