/*
 * Runs a separate systemd user manager for a test, with its home, configuration, units and log
 * below one root folder. The constructor writes the unit files, starts the manager and waits until
 * it answers; if a step fails, the reason is left in why_. After that, systemctl() and property()
 * send commands through run(), using the same environment the manager was given, so that they
 * reach this manager and not the one of the login session. The destructor stops the manager, and
 * its units with it.
 */
#include "UserManagerRig.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "ScopedEnvironment.h"
#include "TemporaryFolder.h"

namespace {

using Clock = std::chrono::steady_clock;

// The pointers lead into the given strings, which must outlive the result and stay unchanged. The
// closing null is the end mark that argv and envp need.
std::vector<char*> pointersTo(std::vector<std::string>& texts)
{
    std::vector<char*> pointers;
    for (auto& text : texts) {
        pointers.push_back(text.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

// A /run/systemd/system makes the manager take the machine for one booted
// with systemd; it goes with the namespace.
constexpr const char* kBootedWithSystemd =
    "mount -t tmpfs tmpfs /run/systemd && mkdir /run/systemd/system && exec \"$0\" --user";

}  // namespace

// Gives the first candidate that may be executed, or an empty string when there is none.
std::string UserManagerRig::managerProgram()
{
    for (const char* candidate : {"/lib/systemd/systemd", "/usr/lib/systemd/systemd"}) {
        if (::access(candidate, X_OK) == 0) {
            return candidate;
        }
    }
    return {};
}

UserManagerRig::UserManagerRig(const std::string& root, const std::vector<std::pair<std::string, std::string>>& units,
                               Namespace where, const std::vector<std::string>& environment)
    : root_(root)
{
    if (managerProgram().empty()) {
        why_ = "systemd is not installed here";
        return;
    }
    if (!enterNamespace(where)) {
        return;
    }
    ::mkdir(runtime().c_str(), 0700);
    // The units are in place before the manager starts, so it finds them when it first loads its
    // configuration.
    const std::string unitFolder = root_ + "/config/systemd/user";
    std::filesystem::create_directories(unitFolder);
    for (const auto& [name, text] : units) {
        std::ofstream(unitFolder + "/" + name) << text;
    }
    // This is the manager's whole environment, since nothing is inherited from the test process;
    // what the caller passes is added at the end.
    environment_ = {"XDG_RUNTIME_DIR=" + runtime(), "HOME=" + root_, "XDG_CONFIG_HOME=" + root_ + "/config",
                    "PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin",
                    // A leak report would make a unit's exit a failure, which
                    // the manager restarts by itself.
                    "ASAN_OPTIONS=detect_leaks=0"};
    environment_.insert(environment_.end(), environment.begin(), environment.end());

    // In this process the namespace is ready by now and the manager starts directly. Otherwise
    // unshare makes one and the shell prepares it, with the manager's path as its $0. Both replace
    // themselves by exec, so pid_ ends up being the manager's own process.
    std::vector<std::string> arguments = where == Namespace::ThisProcess
        ? std::vector<std::string> {managerProgram(), "--user"}
        : std::vector<std::string> {"unshare", "--mount", "--propagation", "private", "sh", "-c", kBootedWithSystemd,
                                    managerProgram()};
    auto argv = pointersTo(arguments);
    // A copy, because spawning wants pointers to writable text and environment_ is used again for
    // each systemctl call.
    std::vector<std::string> environmentCopy = environment_;
    auto envp = pointersTo(environmentCopy);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, (root_ + "/manager.log").c_str(), O_WRONLY | O_CREAT, 0600);
    // Must follow the opening of the log, so that error output lands there as well.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
        // Marks that nothing is running: the wait below then goes straight to its failure message,
        // and the destructor has nothing to stop.
        pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    // Code under test in this process should find the same manager. The old value returns when the
    // member is destroyed, which is after the destructor's body has stopped the manager.
    if (where == Namespace::ThisProcess) {
        runtimeVariable_ = std::make_unique<ScopedEnvironment>("XDG_RUNTIME_DIR", runtime());
    }
    waitUntilAnswering();
}

// For OwnChild there is nothing to do, as the child makes its own namespace. For ThisProcess the
// change applies to the calling thread and the children it starts later, and the destructor does
// not undo it.
bool UserManagerRig::enterNamespace(Namespace where)
{
    if (where == Namespace::OwnChild) {
        return true;
    }
    // The order matters: the mounts are made private before the tmpfs is mounted, or that mount
    // could spread to the rest of the machine.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/run/systemd", "tmpfs", 0, nullptr) != 0 || ::mkdir("/run/systemd/system", 0755) != 0) {
        why_ = std::string("no mount namespace of its own: ") + std::strerror(errno);
        return false;
    }
    return true;
}

// Polls for up to about 20 seconds. Returning early leaves why_ untouched; every other way out
// fills it, with the manager's log attached.
void UserManagerRig::waitUntilAnswering()
{
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (pid_ > 0 && Clock::now() < deadline) {
        struct stat status {};
        // Answering, whatever state it reports.
        if (::stat((runtime() + "/systemd/private").c_str(), &status) == 0 && S_ISSOCK(status.st_mode) &&
            !systemctl({"is-system-running"}, 10).out.empty()) {
            return;
        }
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
            // The process has been reaped and its number may be given to another, so the
            // destructor must not signal it.
            pid_ = -1;  // could not start here
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    why_ = "no user manager could be started here: " + log();
}

UserManagerRig::~UserManagerRig()
{
    if (pid_ <= 0) {
        return;
    }
    ::kill(pid_, SIGTERM);  // it stops every unit it runs
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    // 0 means still running. The manager gets 30 seconds to stop its units before it is killed,
    // and is reaped in either case.
    while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

std::string UserManagerRig::log() const { return testfiles::readText(root_ + "/manager.log"); }

UserManagerRig::Run UserManagerRig::systemctl(std::vector<std::string> arguments, int seconds,
                                              const std::function<void()>& whileWaiting) const
{
    // Put in front of the caller's words: {"start", "a.service"} runs as systemctl --user start
    // a.service.
    arguments.insert(arguments.begin(), {"systemctl", "--user"});
    return run(arguments, environment_, seconds, whileWaiting);
}

// Trailing spaces are dropped here and trailing newlines already in run(), so the value can be
// compared directly.
std::string UserManagerRig::property(const std::string& unit, const std::string& name) const
{
    std::string value = systemctl({"show", "-p", name, "--value", unit}).out;
    while (!value.empty() && value.back() == ' ') {
        value.pop_back();
    }
    return value;
}

// Runs a program with exactly the given environment and collects its standard output; error output
// is discarded. whileWaiting is called on this thread, between polls that brought no output, so it
// should return quickly.
UserManagerRig::Run UserManagerRig::run(const std::vector<std::string>& arguments,
                                        const std::vector<std::string>& environment, int seconds,
                                        const std::function<void()>& whileWaiting)
{
    Run result;
    int out[2];
    // Close-on-exec keeps the original pipe ends out of the child, which holds only the copy made
    // as its standard output.
    if (::pipe2(out, O_CLOEXEC) != 0) {
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> argumentCopy = arguments, environmentCopy = environment;
    auto argv = pointersTo(argumentCopy);
    auto envp = pointersTo(environmentCopy);
    pid_t pid = -1;
    const int failed = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (failed) {
        ::close(out[0]);
        return result;
    }
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    int status = 0;
    pollfd readable = {out[0], POLLIN, 0};
    for (;;) {
        // The wait of 10 ms also sets the pace of the loop when there is nothing to read.
        if (::poll(&readable, 1, 10) > 0) {
            char buffer[4096];
            const ssize_t got = ::read(out[0], buffer, sizeof buffer);
            if (got > 0) {
                result.out.append(buffer, size_t(got));
                continue;
            }
            // poll ignores a negative descriptor but still waits its 10 ms, so the loop goes on
            // quietly until the child ends.
            readable.fd = -1;  // its end closed
        }
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            // What it wrote just before it ended.
            char buffer[4096];
            ssize_t got = 0;
            // Polling with no wait keeps read from blocking when a process left behind by the
            // child still holds the pipe open.
            while (readable.fd >= 0 && ::poll(&readable, 1, 0) > 0 && (got = ::read(out[0], buffer, sizeof buffer)) > 0) {
                result.out.append(buffer, size_t(got));
            }
            break;
        }
        if (Clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        if (whileWaiting) {
            whileWaiting();
        }
    }
    ::close(out[0]);
    while (!result.out.empty() && result.out.back() == '\n') {
        result.out.pop_back();
    }
    // A program ended by a signal, including the kill at the deadline, gives -1; one that exits
    // with 3 gives 3.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}
