/*
 * Starts cramblefs as a child over a folder, polls until the mount appears, and later unmounts and
 * reaps it. pid_ is the direct child, the keeper, and becomes -1 once it is waited for, which the
 * other methods test before they signal or wait. The serving process is the keeper's own child, so
 * it can be found only through /proc and cannot be waited for here. The folder is opened before
 * the fork, since its path leads to the view once mounted.
 */
#include "MountedView.h"

#include "ViewMountState.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace {

const std::string kProgram = std::string(CRAMBLE_TEST_BINARY_DIR) + "/cramblefs";

// Looks the program up in PATH and silences its error output. An exec that fails gives 127, and an
// end by signal gives -1.
int run(const char* const argv[])
{
    const pid_t child = ::fork();
    if (child == 0) {
        const int devnull = ::open("/dev/null", O_WRONLY);
        ::dup2(devnull, 2);
        ::execvp(argv[0], const_cast<char* const*>(argv));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

namespace {

// An unreadable file or a line of unexpected form counts as gone, as do the states Z (zombie) and
// X (dead).
bool taskGone(const std::string& statPath)
{
    std::ifstream stat(statPath);
    std::string line;
    if (!std::getline(stat, line)) {
        return true;
    }
    // The program name stands in parentheses and may hold spaces or parentheses itself, so the
    // last ") " is searched. In "42 (a) b) Z 1" that is at index 8, and the state Z is at index
    // 10.
    const size_t end = line.rfind(") ");
    return end == std::string::npos || end + 2 >= line.size() || line[end + 2] == 'Z' || line[end + 2] == 'X';
}

}  // namespace

bool MountedView::processGone(pid_t pid)
{
    const std::string process = "/proc/" + std::to_string(pid);
    if (!taskGone(process + "/stat")) {
        return false;
    }
    // A killed process's first thread is a zombie while its other threads
    // still end, and the descriptors they share close with the last one.
    DIR* tasks = ::opendir((process + "/task").c_str());
    bool gone = true;
    // A task folder that can no longer be opened skips the loop and leaves gone true. Otherwise
    // the first living thread ends the search.
    while (tasks && gone) {
        const dirent* task = ::readdir(tasks);
        if (!task) {
            break;
        }
        if (task->d_name[0] != '.') {
            gone = taskGone(process + "/task/" + task->d_name + "/stat");
        }
    }
    if (tasks) {
        ::closedir(tasks);
    }
    return gone;
}

std::string MountedView::unavailableReason()
{
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
        return "no usable /dev/fuse here";
    }
    if (::access("/usr/bin/fusermount3", X_OK) != 0 && ::access("/bin/fusermount3", X_OK) != 0) {
        return "fusermount3 is not installed";
    }
    if (::access(kProgram.c_str(), X_OK) != 0) {
        return "cramblefs is not built";
    }
    return {};
}

MountedView::MountedView(const std::string& folder, unsigned openFileLimit)
{
    char resolved[PATH_MAX];
    // The resolved path serves the child's argument, the mount check and fusermount3 alike, so a
    // symbolic link in the given path cannot make them differ.
    folder_ = ::realpath(folder.c_str(), resolved) ? resolved : folder;
    realFolder_ = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    pid_ = ::fork();
    if (pid_ == 0) {
        // Set between fork and exec, so the limit binds the view and leaves the test program's own
        // alone.
        if (openFileLimit != 0) {
            const struct rlimit limit {openFileLimit, openFileLimit};
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
        ::execl(kProgram.c_str(), kProgram.c_str(), "-f", folder_.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // The result is not passed on; a test learns through mounted() whether the view came up.
    waitUntilMounted();
}

MountedView::~MountedView()
{
    // Asked separately from pid_, because kill() leaves a mount behind with no process. The lazy
    // form works even if files in the view are still open.
    if (mounted()) {
        unmount(true);
    }
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        waitForExit();
    }
    if (realFolder_ >= 0) {
        ::close(realFolder_);
    }
}

bool MountedView::waitUntilMounted()
{
    // The program mounts within milliseconds; the bound only keeps a broken
    // build from hanging the suite.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (ViewMountState::isMountedAt(folder_)) {
            return true;
        }
        int status = 0;
        // A view that exits early is reaped here, which ends the wait at once. Clearing pid_ keeps
        // later calls from signalling a number the system may have reused.
        if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

bool MountedView::mounted() const { return ViewMountState::isMountedAt(folder_); }

std::string MountedView::real(const std::string& name) const
{
    // Leads through the open descriptor to the folder beneath the mount. It works only within this
    // process and while this object lives, as "self" and the number mean something else elsewhere.
    std::string path = "/proc/self/fd/" + std::to_string(realFolder_);
    return name.empty() ? path : path + "/" + name;
}

pid_t MountedView::servingPid() const
{
    if (pid_ <= 0) {
        return -1;
    }
    const std::string children = "/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/children";
    std::ifstream list(children);
    pid_t child = -1;
    // The kernel lists the children separated by spaces and the first is taken; an empty or
    // unreadable list leaves -1.
    list >> child;
    return child;
}

pid_t MountedView::nextServingPid(pid_t other) const
{
    // A new one starts within milliseconds; the bound only keeps a broken
    // build from hanging the test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    pid_t found = servingPid();
    // The old process can still be listed for a moment after it is killed, so finding `other`
    // again means waiting on.
    while ((found <= 0 || found == other) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::microseconds(500));
        found = servingPid();
    }
    return found <= 0 || found == other ? -1 : found;
}

void MountedView::kill()
{
    if (pid_ > 0) {
        // Both stopped first: a keeper left alone starts another serving
        // process, and a serving process left alone becomes the keeper.
        ::kill(pid_, SIGSTOP);
        // Read after the keeper is stopped, so it cannot start a replacement between this lookup
        // and the kill.
        const pid_t server = servingPid();
        if (server > 0) {
            ::kill(server, SIGSTOP);
            ::kill(server, SIGKILL);
        }
        ::kill(pid_, SIGKILL);
        waitForExit();
        if (server > 0) {
            // Not this process's child: gone once it is a zombie or less.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!processGone(server) && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
    }
}

bool MountedView::unmount(bool lazy)
{
    const char* argv[] = {"fusermount3", lazy ? "-uz" : "-u", folder_.c_str(), nullptr};
    return run(argv) == 0;
}

int MountedView::waitForExit()
{
    if (pid_ <= 0) {
        return -1;
    }
    int status = 0;
    const pid_t ended = ::waitpid(pid_, &status, 0);
    // Cleared whatever waitpid returned, so a second call gives -1 at once. An end by signal, as
    // after kill(), gives -1 as well.
    pid_ = -1;
    return ended > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
