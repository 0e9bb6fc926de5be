#include "ViewKeeper.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "TransparentView.h"

namespace {

using Clock = std::chrono::steady_clock;

// A serving process that fails this soon after its start, this many times
// in a row, cannot serve: the keeper gives up rather than loop.
constexpr auto kShortLife = std::chrono::seconds(2);
constexpr int kShortLivesAllowed = 10;

pid_t startServer(const std::string& program, const TransparentView& view, const std::string& folder, bool debug,
                  bool stored, int keeperAlive)
{
    const std::string connection = std::to_string(ViewKeeper::kConnection);
    const std::string realFolder = std::to_string(ViewKeeper::kRealFolder);
    const std::string tables = std::to_string(ViewKeeper::kTables);
    std::vector<const char*> argv {"cramblefs", "--serve", connection.c_str(), realFolder.c_str(), tables.c_str()};
    if (debug) {
        argv.push_back("-d");
    }
    if (stored) {
        argv.push_back(ViewKeeper::kStoredOption);
    }
    argv.push_back(folder.c_str());
    argv.push_back(nullptr);
    const int from[] = {view.connectionDescriptor(), view.realFolderDescriptor(), view.tablesDescriptor(), keeperAlive};
    const pid_t child = ::fork();
    if (child != 0) {
        return child;
    }
    // Only calls safe after a fork in a threaded process from here on.
    // Duplicated above the targets first, so that no move overwrites a
    // descriptor still to be moved.
    int moved[4];
    for (int i = 0; i < 4; ++i) {
        moved[i] = ::fcntl(from[i], F_DUPFD_CLOEXEC, 10);
    }
    for (int i = 0; i < 4; ++i) {
        ::dup2(moved[i], ViewKeeper::kConnection + i);  // dup2 clears close-on-exec
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execv(program.c_str(), const_cast<char* const*>(argv.data()));
    ::_exit(127);
}

sigset_t keeperSignals()
{
    sigset_t handled;
    sigemptyset(&handled);
    for (int signal : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) {
        sigaddset(&handled, signal);
    }
    return handled;
}

}  // namespace

void ViewKeeper::blockSignals()
{
    const sigset_t handled = keeperSignals();
    ::sigprocmask(SIG_BLOCK, &handled, nullptr);
}

bool ViewKeeper::connectionAlive(int connection)
{
    pollfd entry {connection, POLLIN, 0};
    return ::poll(&entry, 1, 0) >= 0 && !(entry.revents & (POLLERR | POLLHUP | POLLNVAL));
}

int ViewKeeper::keep(TransparentView& view, const std::string& folder, bool debug, bool stored)
{
    char self[PATH_MAX] = {};
    if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0) {
        std::fprintf(stderr, "cramblefs: cannot find its own program: %s\n", std::strerror(errno));
        return 1;
    }
    const sigset_t handled = keeperSignals();
    ::sigprocmask(SIG_BLOCK, &handled, nullptr);
    const int signals = ::signalfd(-1, &handled, SFD_CLOEXEC);

    // Its write end is this process's alone: the serving process reads
    // end-of-file when the keeper is gone.
    int alive[2] = {-1, -1};
    if (::pipe2(alive, O_CLOEXEC) != 0) {
        std::fprintf(stderr, "cramblefs: %s\n", std::strerror(errno));
        return 1;
    }
    bool stopping = false;
    int shortLives = 0;
    // Nobody would answer the folder's programs: better no view.
    auto cannotServe = [&] {
        std::fprintf(stderr, "cramblefs: cannot serve the view of %s: %s; unmounting it\n", folder.c_str(),
                     std::strerror(errno));
        view.unmount();
        return 1;
    };
    pid_t server = startServer(self, view, folder, debug, stored, alive[0]);
    if (server <= 0) {
        return cannotServe();
    }
    auto started = Clock::now();
    for (;;) {
        signalfd_siginfo received {};
        if (::read(signals, &received, sizeof received) != ssize_t(sizeof received)) {
            if (errno == EINTR) {
                continue;
            }
            // Deaf to its serving process and to stops: better no view.
            return cannotServe();
        }
        if (received.ssi_signo != SIGCHLD) {
            // Told to stop: unmounted, the serving process ends on its own.
            stopping = true;
            view.unmount();
            continue;
        }
        int waited = 0;
        if (::waitpid(server, &waited, WNOHANG) != server) {
            continue;
        }
        if (stopping || !connectionAlive(view.connectionDescriptor())) {
            // Told to stop, or detached from outside: the view ended as
            // asked, whatever the serving process was doing when it went.
            break;
        }
        // Killed from outside is no sign of a view that cannot serve.
        const bool killed = WIFSIGNALED(waited) && WTERMSIG(waited) == SIGKILL;
        shortLives = !killed && Clock::now() - started < kShortLife ? shortLives + 1 : 0;
        if (shortLives >= kShortLivesAllowed) {
            std::fprintf(stderr, "cramblefs: the view of %s cannot be served; unmounting it\n", folder.c_str());
            view.unmount();
            ::waitpid(-1, nullptr, WNOHANG);
            return 1;
        }
        if (shortLives > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50 * shortLives));
        }
        server = startServer(self, view, folder, debug, stored, alive[0]);
        started = Clock::now();
        if (server <= 0) {
            return cannotServe();
        }
    }
    ::close(signals);
    ::close(alive[0]);
    ::close(alive[1]);
    return 0;
}

void ViewKeeper::watchKeeper(TransparentView& view, const std::string& folder)
{
    const int connection = view.connectionDescriptor();
    std::thread([connection, folder] {
        char byte = 0;
        ssize_t n = 0;
        while ((n = ::read(kKeeperAlive, &byte, 1)) < 0 && errno == EINTR) {
        }
        // End-of-file: the keeper is gone. Unless the mount went with it,
        // this process keeps it from now on; the kernel sends again what
        // it had not answered to the process the new keeper starts.
        if (n != 0 || !connectionAlive(connection)) {
            return;
        }
        char self[PATH_MAX] = {};
        if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0) {
            return;
        }
        for (int fd : {kConnection, kRealFolder, kTables}) {
            ::fcntl(fd, F_SETFD, 0);
        }
        const std::string descriptors[] = {std::to_string(kConnection), std::to_string(kRealFolder),
                                           std::to_string(kTables)};
        const char* argv[] = {"cramblefs", "--keep", descriptors[0].c_str(), descriptors[1].c_str(),
                              descriptors[2].c_str(), folder.c_str(), nullptr};
        ::execv(self, const_cast<char* const*>(argv));
    }).detach();
}
