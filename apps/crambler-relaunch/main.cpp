// crambler-relaunch HELPER-FOLDER PID: waits until process PID has ended,
// then becomes the helper program of HELPER-FOLDER. Started by the helper
// just before it quits for an update, when no user service manager runs it
// (under one the helper's unit is restarted instead: the tool would be
// stopped with the unit).

#include <errno.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr const char* kHelperProgram = "crambler-helper";

int usage()
{
    std::fprintf(stderr, "usage: crambler-relaunch HELPER-FOLDER PID\n");
    return 2;
}

// Blocks until the process has ended; true also when it ended before.
bool waitForEnd(pid_t pid)
{
    const int descriptor = int(syscall(SYS_pidfd_open, pid, 0));
    if (descriptor < 0) {
        if (errno == ESRCH) {
            return true;
        }
        std::fprintf(stderr, "crambler-relaunch: cannot watch process %d: %s\n", int(pid), std::strerror(errno));
        return false;
    }
    pollfd ended{descriptor, POLLIN, 0};
    int ready;
    do {
        ready = poll(&ended, 1, -1);
    } while (ready < 0 && errno == EINTR);
    close(descriptor);
    return ready > 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        return usage();
    }
    const std::string folder = argv[1];
    char* end = nullptr;
    errno = 0;
    const long pid = std::strtol(argv[2], &end, 10);
    if (folder.empty() || folder.front() != '/' || errno != 0 || end == argv[2] || *end != '\0' || pid <= 0 ||
        pid != long(pid_t(pid))) {
        return usage();
    }
    const std::string program = folder + "/" + kHelperProgram;
    if (access(program.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "crambler-relaunch: no helper at %s: %s\n", program.c_str(), std::strerror(errno));
        return 1;
    }
    if (!waitForEnd(pid_t(pid))) {
        return 1;
    }
    execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    std::fprintf(stderr, "crambler-relaunch: cannot start %s: %s\n", program.c_str(), std::strerror(errno));
    return 1;
}
