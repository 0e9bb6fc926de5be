/*
 * Spawns a program, collects its error output through a pipe and waits for it with a deadline.
 * run() alternates between a non-blocking waitpid() and a poll() on the process and the pipe,
 * emptying the pipe as it goes so that the program does not stall on a full one. findInPath()
 * supplies the full path that run() needs, since run() does no search of its own.
 */
#include "ProgramRun.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "FileDescriptor.h"

extern char** environ;

namespace {

double monotonicNow()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

void drain(int fd, std::string& into)
{
    char buffer[4096];
    ssize_t got;
    // The pipe is non-blocking, so the loop ends when it is empty as well as when its writers are
    // gone.
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0) {
        // The size is checked before the append, so the text can pass 65536 by almost one buffer.
        if (into.size() < 65536) {  // the rest is read and dropped
            into.append(buffer, size_t(got));
        }
    }
}

}  // namespace

ProgramRun::Result ProgramRun::run(const std::vector<std::string>& arguments, double timeLimitSeconds,
                                   bool ownSession)
{
    Result result;
    if (arguments.empty()) {
        return result;
    }
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
        return result;
    }
    FileDescriptor readEnd(pipeFds[0]);
    FileDescriptor writeEnd(pipeFds[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // The duplicate on descriptor 2 does not carry the close-on-exec flag, so it survives into the
    // program while the pipe's original ends do not.
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 2);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Blocked and ignored signals would pass through exec to the program, so it starts with an
    // empty mask and default actions.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t defaults;
    sigfillset(&defaults);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, short(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                                (ownSession ? POSIX_SPAWN_SETSID : 0)));
    std::vector<char*> argv;
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    pid_t child = -1;
    const int spawned = ::posix_spawn(&child, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // While this process held a write end itself, the pipe would never report that its writers are
    // gone.
    writeEnd.reset();
    if (spawned != 0) {
        result.errorOutput = arguments[0] + ": cannot be run";
        return result;
    }
    result.started = true;
    // The program may leave a process behind that keeps its error output
    // open (a daemon): its own end is what is waited for, not the pipe's.
    FileDescriptor exited(int(::syscall(SYS_pidfd_open, child, 0)));
    const double deadline = monotonicNow() + timeLimitSeconds;
    int status = 0;
    int errorPipe = readEnd.get();  // -1 once its writers are gone
    for (;;) {
        const pid_t done = ::waitpid(child, &status, WNOHANG);
        if (done == child || (done < 0 && errno != EINTR)) {
            break;
        }
        const double left = deadline - monotonicNow();
        if (left <= 0) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            result.errorOutput = arguments[0] + ": did not finish in time";
            drain(readEnd.get(), result.errorOutput);
            return result;
        }
        pollfd watched[2] = {{exited.get(), POLLIN, 0}, {errorPipe, POLLIN, 0}};
        // Adding 1 keeps the wait from becoming zero: 0.0004 s left gives 1 ms, not a busy loop.
        // Without a process descriptor nothing announces the exit, so waitpid() is asked again
        // every 20 ms or so.
        const int timeout = exited.valid() ? int(left * 1000) + 1 : 20;
        if (::poll(watched, 2, timeout) > 0 && watched[1].revents) {
            drain(readEnd.get(), result.errorOutput);
            // A hang-up with no data left would make every later poll() return at once; poll()
            // skips a negative descriptor.
            if (!(watched[1].revents & POLLIN)) {
                errorPipe = -1;
            }
        }
    }
    // Picks up what the program wrote between the last poll() and its exit.
    drain(readEnd.get(), result.errorOutput);
    if (WIFEXITED(status)) {
        result.status = WEXITSTATUS(status);
    }
    return result;
}

std::string ProgramRun::findInPath(const std::string& name)
{
    std::string folders = std::getenv("PATH") ? std::getenv("PATH") : "";
    folders += ":/usr/bin:/bin";
    size_t start = 0;
    while (start <= folders.size()) {
        // The last folder has no colon behind it: the size stands in for one, and start then
        // passes the end and stops the loop.
        const size_t colon = std::min(folders.find(':', start), folders.size());
        const std::string folder = folders.substr(start, colon - start);
        // Empty and relative entries are skipped, as they would depend on the current folder.
        if (!folder.empty() && folder[0] == '/') {
            const std::string candidate = folder + "/" + name;
            if (::access(candidate.c_str(), X_OK) == 0) {
                return candidate;
            }
        }
        start = colon + 1;
    }
    return {};
}
