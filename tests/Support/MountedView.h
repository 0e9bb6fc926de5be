#pragma once

#include <sys/types.h>

#include <string>

// The built cramblefs mounted over a folder for one test, in the
// foreground as a child process; detached and waited for when the test
// ends. The test keeps a descriptor of the folder opened before the mount,
// so it can reach the real files beneath the view.
class MountedView {
public:
    // Why views cannot be mounted here, or empty when they can.
    static std::string unavailableReason();

    // openFileLimit: the view's RLIMIT_NOFILE (soft and hard), when not 0.
    explicit MountedView(const std::string& folder, unsigned openFileLimit = 0);
    ~MountedView();
    MountedView(const MountedView&) = delete;
    MountedView& operator=(const MountedView&) = delete;

    bool mounted() const;
    // The process that keeps the mount.
    pid_t pid() const { return pid_; }
    // The process serving it now (the keeper's child), or -1.
    pid_t servingPid() const;
    // The serving process once the keeper has one other than `other`
    // (one it had before), waiting up to 10 s for it; else -1.
    pid_t nextServingPid(pid_t other = -1) const;
    // A real file beneath the view: "/proc/self/fd/N/name".
    std::string real(const std::string& name = {}) const;
    // Whether a process is no more (or a zombie, its descriptors closed).
    static bool processGone(pid_t pid);
    // SIGKILL to every process of the view, left mounted and dead.
    void kill();
    // fusermount3 -u (-uz when lazy); true when it succeeded.
    bool unmount(bool lazy = false);
    // Waits for the view's process to end; its exit status, or -1.
    int waitForExit();

private:
    bool waitUntilMounted();
    std::string folder_;
    int realFolder_ = -1;
    pid_t pid_ = -1;
};
