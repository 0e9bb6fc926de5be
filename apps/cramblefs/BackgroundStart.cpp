/*
 * Forks, and the parent waits on a pipe for one status byte: 0 from ready, 1 from failed. While
 * pipe_ is -1, before detaching or after reporting, both do nothing.
 */
#include "BackgroundStart.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

bool BackgroundStart::detach()
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        return false;
    }
    const pid_t child = ::fork();
    if (child < 0) {
        return false;
    }
    // The parent closes its own write end first; otherwise read would never see end-of-file from a
    // child that died silently.
    if (child > 0) {
        ::close(ends[1]);
        char status = 1;
        // Nothing read: the child died before it could say.
        const bool heard = ::read(ends[0], &status, 1) == 1;
        if (!heard) {
            ::waitpid(child, nullptr, WNOHANG);
        }
        ::_exit(heard && status == 0 ? 0 : 1);
    }
    ::close(ends[0]);
    pipe_ = ends[1];
    ::setsid();
    return true;
}

void BackgroundStart::ready()
{
    if (pipe_ < 0) {
        return;
    }
    (void)::chdir("/");
    const int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) {
        ::dup2(devnull, 0);
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
        // If descriptor 0, 1 or 2 was closed, open may have returned that number, which must stay
        // open.
        if (devnull > 2) {
            ::close(devnull);
        }
    }
    const char status = 0;
    (void)::write(pipe_, &status, 1);
    ::close(pipe_);
    pipe_ = -1;
}

void BackgroundStart::failed()
{
    if (pipe_ < 0) {
        return;
    }
    const char status = 1;
    (void)::write(pipe_, &status, 1);
    ::close(pipe_);
    pipe_ = -1;
}
