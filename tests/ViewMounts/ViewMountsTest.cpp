// Views mounted, taken off and supervised on real FUSE mounts: through
// `crambler mount|unmount`, and by the helper's supervisor, with the
// built cramblefs.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "CRClock.h"
#include "CRDefaultsController.h"
#include "CRRealFolderMap.h"
#include "CRSteppedClock.h"
#include "CRViewSupervisor.h"
#include "FileDescriptor.h"
#include "MountedView.h"
#include "ProgramRun.h"
#include "ScopedEnvironment.h"
#include "TemporaryFolder.h"
#include "ViewControlSocket.h"
#include "ViewLauncher.h"
#include "ViewMountState.h"
#include "ZRAlias.h"

namespace {

const std::string kBuild = CRAMBLE_TEST_BINARY_DIR;

struct CommandRun {
    int status = -1;
    std::string err;
};

CommandRun crambler(const std::vector<std::string>& arguments)
{
    TemporaryFolder output;
    const pid_t child = ::fork();
    if (child == 0) {
        const int err = ::open((output / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(err, 2);
        std::vector<std::string> argv{kBuild + "/crambler"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        std::vector<char*> raw;
        for (auto& argument : argv) {
            raw.push_back(argument.data());
        }
        raw.push_back(nullptr);
        ::execv(raw[0], raw.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    std::ifstream in(output / "err");
    std::stringstream text;
    text << in.rdbuf();
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text.str()};
}

std::string contentsOf(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The processes of folder's view (its keeper and the one serving), found
// by their command lines; the serving one's has "--serve".
std::vector<pid_t> viewProcessesOf(const std::string& folder, bool servingOnly = false)
{
    DIR* proc = ::opendir("/proc");
    std::vector<pid_t> found;
    while (const dirent* entry = proc ? ::readdir(proc) : nullptr) {
        const std::string command = contentsOf(std::string("/proc/") + entry->d_name + "/cmdline");
        if (command.find("cramblefs") != std::string::npos && command.find('\0' + folder + '\0') != std::string::npos &&
            (!servingOnly || command.find(std::string("\0--serve\0", 9)) != std::string::npos) &&
            !MountedView::processGone(pid_t(std::atoi(entry->d_name)))) {
            found.push_back(pid_t(std::atoi(entry->d_name)));
        }
    }
    if (proc) {
        ::closedir(proc);
    }
    return found;
}

void killAndWait(const std::vector<pid_t>& processes)
{
    // All stopped first, so that none reacts to the death of another.
    for (pid_t process : processes) {
        ::kill(process, SIGSTOP);
    }
    for (pid_t process : processes) {
        ::kill(process, SIGKILL);
    }
    for (pid_t process : processes) {
        for (int i = 0; i < 500 && !MountedView::processGone(process); ++i) {
            ::usleep(10000);  // the kernel ending the process, not a wait of ours
        }
    }
}

class ViewMounts : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const std::string reason = MountedView::unavailableReason(); !reason.empty()) {
            GTEST_SKIP() << reason;
        }
        ViewLauncher::setProgramPathForTesting(kBuild + "/cramblefs");
    }
    void TearDown() override
    {
        // No view outlives its test.
        ViewLauncher::detachLazily(folder_.path());
        ViewLauncher::setProgramPathForTesting({});
    }
    // Whether the view answers on its control socket (newer views do).
    static bool handsOverItsFolder(const std::string& folder)
    {
        int fd = -1;
        if (ViewControlSocket::receiveRealFolder(folder, fd) != 0) {
            return false;
        }
        ::close(fd);
        return true;
    }

    TemporaryFolder runtime_;
    ScopedEnvironment runtimeEnvironment_{"XDG_RUNTIME_DIR", runtime_.path()};
    TemporaryFolder folder_;
};

TEST_F(ViewMounts, CramblerMountsAndUnmountsAFolderAndRefusesWhatItCannotDo)
{
    const std::string folder = folder_.path();
    testfiles::writeFile(folder_ / "plain.txt", std::string("plain"));

    CommandRun run = crambler({"mount", folder + "/"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(ViewMountState::isMountedAt(folder));
    EXPECT_FALSE(ViewMountState::isDeadAt(folder));
    EXPECT_EQ(contentsOf(folder_ / "plain.txt"), "plain");
    // Mounted already: nothing to do.
    EXPECT_EQ(crambler({"mount", folder}).status, 0);

    run = crambler({"unmount", folder});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_FALSE(ViewMountState::isMountedAt(folder));
    run = crambler({"unmount", folder});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("no view is mounted there"), std::string::npos) << run.err;

    const struct {
        std::vector<std::string> arguments;
        int status;
    } refused[] = {
        {{"mount"}, 2},
        {{"mount", folder, folder}, 2},
        {{"unmount"}, 2},
        {{"mount", folder + "/plain.txt"}, 1},
        {{"mount", folder + "/missing"}, 1},
    };
    for (const auto& c : refused) {
        EXPECT_EQ(crambler(c.arguments).status, c.status) << c.arguments.size();
    }
    EXPECT_FALSE(ViewMountState::isMountedAt(folder));
}

TEST_F(ViewMounts, UnmountWhileAFileIsOpenDetachesLazily)
{
    testfiles::writeFile(folder_ / "open.txt", std::string("still readable"));
    ASSERT_EQ(crambler({"mount", folder_.path()}).status, 0);
    FileDescriptor open(::open((folder_ / "open.txt").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(open.valid());

    const CommandRun run = crambler({"unmount", folder_.path()});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_FALSE(ViewMountState::isMountedAt(folder_.path()));
    // The program that held the file keeps reading it through the view.
    char buffer[32] = {};
    EXPECT_EQ(::pread(open.get(), buffer, sizeof buffer, 0), 14);
    EXPECT_STREQ(buffer, "still readable");
}

TEST_F(ViewMounts, TheSupervisorMountsAgainAViewThatWasKilledAndTakesOffOneNoLongerWatched)
{
    TemporaryFolder data;
    ScopedEnvironment dataEnvironment("XDG_DATA_HOME", data.path());
    CRSteppedClock clock;
    CRClock::setCurrent(&clock);
    CRViewSupervisor& supervisor = CRViewSupervisor::shared();
    supervisor.setEnabled(true);
    int changes = 0;
    supervisor.setRealFoldersChangedHandler([&] { ++changes; });
    const std::string folder = folder_.path();
    testfiles::writeFile(folder_ / "file.txt", std::string("bytes"));

    supervisor.superviseFolders({folder});
    ASSERT_TRUE(ViewMountState::isMountedAt(folder));
    const bool handsOver = handsOverItsFolder(folder);
    if (handsOver) {
        // The real folder is reached beneath the view.
        const std::string real = CRRealFolderMap::shared().realPathFor(folder + "/file.txt");
        EXPECT_EQ(real.rfind("/proc/self/fd/", 0), 0u) << real;
        EXPECT_EQ(contentsOf(real), "bytes");
        EXPECT_EQ(CRRealFolderMap::shared().ownPathFor(real), folder + "/file.txt");
    }

    // The process serving the view dies alone: its keeper starts another,
    // and the folder is never without its view.
    std::vector<pid_t> serving = viewProcessesOf(folder, true);
    for (int i = 0; i < 500 && serving.size() != 1; ++i) {
        ::usleep(10000);  // the keeper starting its serving process
        serving = viewProcessesOf(folder, true);
    }
    ASSERT_EQ(1u, serving.size());
    killAndWait(serving);
    EXPECT_EQ(contentsOf(folder_ / "file.txt"), "bytes");
    EXPECT_FALSE(ViewMountState::isDeadAt(folder));

    // Every process of the view dies: the mount is dead until the helper
    // mounts the view again.
    std::vector<pid_t> view = viewProcessesOf(folder);
    for (int i = 0; i < 500 && view.size() != 2; ++i) {
        ::usleep(10000);  // the keeper starting the new serving process
        view = viewProcessesOf(folder);
    }
    ASSERT_EQ(2u, view.size());
    killAndWait(view);
    // The kernel lets go of a dead process's descriptors a moment after.
    for (int i = 0; i < 500 && !ViewMountState::isDeadAt(folder); ++i) {
        ::usleep(10000);
    }
    ASSERT_TRUE(ViewMountState::isDeadAt(folder));

    clock.advance(CRViewSupervisor::kCheckInterval);
    EXPECT_TRUE(ViewMountState::isMountedAt(folder));
    EXPECT_FALSE(ViewMountState::isDeadAt(folder));
    EXPECT_EQ(contentsOf(folder_ / "file.txt"), "bytes");
    EXPECT_NE(viewProcessesOf(folder), view);
    if (handsOver) {
        // The same real folder: the real paths handed out stay good.
        EXPECT_EQ(changes, 0);
        EXPECT_EQ(contentsOf(CRRealFolderMap::shared().realPathFor(folder + "/file.txt")), "bytes");
    }

    // Added with --no-view: the view goes, and the folder is its own real one.
    ASSERT_TRUE(CRDefaultsController::sharedDefaultsController().setFolderHasNoView(folder, true));
    supervisor.superviseFolders({folder});
    EXPECT_FALSE(ViewMountState::isMountedAt(folder));
    EXPECT_EQ(CRRealFolderMap::shared().realPathFor(folder), folder);
    clock.advance(CRViewSupervisor::kCheckInterval);
    EXPECT_FALSE(ViewMountState::isMountedAt(folder));

    ASSERT_TRUE(CRDefaultsController::sharedDefaultsController().setFolderHasNoView(folder, false));
    supervisor.superviseFolders({folder});
    EXPECT_TRUE(ViewMountState::isMountedAt(folder));
    // Removed from the list: its view is taken off.
    supervisor.superviseFolders({});
    EXPECT_FALSE(ViewMountState::isMountedAt(folder));

    supervisor.setEnabled(false);
    supervisor.setRealFoldersChangedHandler(nullptr);
    CRRealFolderMap::shared().resetForTesting();
    CRClock::setCurrent(nullptr);
}

// A view whose processes all died with nothing keeping its connection
// leaves a dead mount: the view started there next (by its unit after a
// restart, or by hand) detaches it and mounts; a live one it leaves alone.
TEST_F(ViewMounts, AViewStartedOverADeadViewDetachesItAndMounts)
{
    const std::string folder = folder_.path();
    testfiles::writeFile(folder_ / "plain.txt", std::string("plain"));
    {
        MountedView dead(folder);
        ASSERT_TRUE(dead.mounted());
        dead.kill();
        ASSERT_TRUE(ViewMountState::isDeadAt(folder));
    }
    const std::string cramblefs = kBuild + "/cramblefs";
    ProgramRun::Result run = ProgramRun::run({cramblefs, folder}, 30.0, true);
    ASSERT_EQ(run.status, 0) << run.errorOutput;
    EXPECT_TRUE(ViewMountState::isMountedAt(folder));
    EXPECT_FALSE(ViewMountState::isDeadAt(folder));
    EXPECT_EQ(contentsOf(folder_ / "plain.txt"), "plain");

    run = ProgramRun::run({cramblefs, folder}, 30.0, true);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.errorOutput.find("has a view mounted already"), std::string::npos) << run.errorOutput;
    EXPECT_EQ(contentsOf(folder_ / "plain.txt"), "plain");
}

TEST_F(ViewMounts, AFolderBeingExpandedKeepsItsViewUntilItsLastFileIsPlain)
{
    TemporaryFolder data;
    ScopedEnvironment dataEnvironment("XDG_DATA_HOME", data.path());
    CRSteppedClock clock;
    CRClock::setCurrent(&clock);
    CRViewSupervisor& supervisor = CRViewSupervisor::shared();
    supervisor.setEnabled(true);
    const std::string folder = folder_.path();
    supervisor.superviseFolders({folder});
    ASSERT_TRUE(ViewMountState::isMountedAt(folder));
    // Removed from the watch list while its files are expanded.
    supervisor.setFoldersBeingExpanded({folder});
    supervisor.superviseFolders({});
    EXPECT_TRUE(ViewMountState::isMountedAt(folder));
    // The last file is plain.
    supervisor.setFoldersBeingExpanded({});
    EXPECT_FALSE(ViewMountState::isMountedAt(folder));
    supervisor.setEnabled(false);
    CRRealFolderMap::shared().resetForTesting();
    CRClock::setCurrent(nullptr);
}

TEST_F(ViewMounts, ABindMountUnderItsViewIsFoundUnderItsOwnPathNotItsSources)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "a bind mount needs root";
    }
    const std::string source = folder_ / "source", bound = folder_ / "bound";
    ASSERT_EQ(::mkdir(source.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(bound.c_str(), 0755), 0);
    if (::mount(source.c_str(), bound.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        GTEST_SKIP() << "cannot bind mount here: " << std::strerror(errno);
    }
    const auto alias = ZRAlias::aliasWithPath(bound);
    ASSERT_NE(alias, nullptr);
    {
        MountedView view(bound);
        ASSERT_TRUE(view.mounted());
        // The view hides the folder's identity; a search would find the
        // source, which nobody added.
        EXPECT_EQ(ZRAlias::aliasWithData(alias->aliasData())->fullPath(), bound);
    }
    ::umount2(bound.c_str(), MNT_DETACH);
}

}  // namespace
