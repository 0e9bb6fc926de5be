/*
 * Builds an ext4 file system in an image file, attaches it to a loop device and mounts it, then
 * takes this apart in the destructor. Each step needs the one before, and a failure leaves its
 * text in reason_ with mounted_ false instead of throwing. A test therefore has to check mounted()
 * before it uses path().
 */
#include "Ext4Volume.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

extern char** environ;

namespace {

// Takes the strings by value because argv needs mutable pointers into them; they stay valid as the
// vector is not changed. Gives the exit status, or -1 when the program could not be started or a
// signal ended it.
int run(std::vector<std::string> arguments)
{
    std::vector<char*> argv;
    for (auto& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return -1;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

Ext4Volume::Ext4Volume()
{
    if (::geteuid() != 0) {
        reason_ = "mounting a file system needs root";
        return;
    }
    const std::string image = folder_ / "ext4.img";
    mountPoint_ = folder_ / "mnt";
    ::mkdir(mountPoint_.c_str(), 0755);
    const int imageFd = ::open(image.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // 128 << 20 is 134217728 bytes, or 128 MiB. ftruncate leaves the file sparse, so disk space is
    // used only as blocks are written.
    if (imageFd < 0 || ::ftruncate(imageFd, 128 << 20) != 0) {
        reason_ = "cannot make an image file";
        if (imageFd >= 0) {
            ::close(imageFd);
        }
        return;
    }
    // -F makes mkfs accept a regular file in place of a block device.
    if (run({"mkfs.ext4", "-q", "-F", "-b", "4096", "-I", "256", image}) != 0) {
        ::close(imageFd);
        reason_ = "mkfs.ext4 is missing or failed";
        return;
    }
    const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (control < 0) {
        ::close(imageFd);
        reason_ = std::string("no loop devices: ") + std::strerror(errno);
        return;
    }
    // Tests run in parallel: another may take the free device first.
    for (int attempt = 0; attempt < 8 && loop_ < 0; ++attempt) {
        const int number = ::ioctl(control, LOOP_CTL_GET_FREE);
        if (number < 0) {
            break;
        }
        const std::string device = "/dev/loop" + std::to_string(number);
        const int fd = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            break;
        }
        if (::ioctl(fd, LOOP_SET_FD, imageFd) != 0) {
            ::close(fd);
            // loop_ is still -1 here, so the next round asks for a free number again, up to eight
            // rounds in total.
            continue;
        }
        // Detached by the kernel once unmounted and closed.
        struct loop_info64 info {};
        info.lo_flags = LO_FLAGS_AUTOCLEAR;
        ::ioctl(fd, LOOP_SET_STATUS64, &info);
        // Setting loop_ ends the loop even if the mount below fails: only attaching is retried,
        // and the destructor detaches the device.
        loop_ = fd;
        if (::mount(device.c_str(), mountPoint_.c_str(), "ext4", 0, nullptr) == 0) {
            mounted_ = true;
        } else {
            reason_ = std::string("cannot mount a loop device: ") + std::strerror(errno);
        }
    }
    ::close(control);
    ::close(imageFd);
    // A failed mount has loop_ set and its own text, so this covers the attempts that attached no
    // device.
    if (loop_ < 0 && reason_.empty()) {
        reason_ = "no free loop device";
    }
}

Ext4Volume::~Ext4Volume()
{
    // A lazy detach succeeds even while files are open. folder_ is destroyed after this body, so
    // the mount has left the tree before its folder goes.
    if (mounted_) {
        ::umount2(mountPoint_.c_str(), MNT_DETACH);
    }
    if (loop_ >= 0) {
        ::ioctl(loop_, LOOP_CLR_FD, 0);
        ::close(loop_);
    }
}
