#include "FileClaim.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "RuntimeFolder.h"

std::string FileClaim::claimsFolder()
{
    static std::once_flag once;
    static std::string folder;
    std::call_once(once, [] { folder = RuntimeFolder::subfolder("claims"); });
    return folder;
}

namespace {

// The files of the devices claimed on, open for the whole run, and the
// claims this run holds (a second claim on a file it holds is refused, as
// another run's would be).
std::mutex claimsLock;
std::map<dev_t, int> deviceFiles;
std::set<std::pair<dev_t, ino_t>> held;

int deviceFileOf(const std::string& folder, dev_t device)
{
    if (const auto open = deviceFiles.find(device); open != deviceFiles.end()) {
        return open->second;
    }
    const std::string path = folder + "/" + std::to_string(uint64_t(device));
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
        deviceFiles[device] = fd;
    }
    return fd;
}

struct flock byteOf(ino_t inode, short type)
{
    struct flock byte {};
    byte.l_type = type;
    byte.l_whence = SEEK_SET;
    byte.l_start = off_t(inode);
    byte.l_len = 1;
    return byte;
}

}  // namespace

bool FileClaim::claimByte(const std::string& folder, const struct stat& file, Result& result)
{
    if (uint64_t(file.st_ino) >= uint64_t(std::numeric_limits<off_t>::max())) {
        return false;
    }
    std::lock_guard lock(claimsLock);
    const auto key = std::make_pair(file.st_dev, file.st_ino);
    if (held.count(key)) {
        result = Result::HeldByAnotherRun;
        return true;
    }
    // Only where such locks cannot be had at all does the claim take the
    // other form: runs taking both forms over one file would not see each
    // other's. A passing failure leaves the file unclaimed.
    const int fd = deviceFileOf(folder, file.st_dev);
    if (fd < 0) {
        result = Result::Unavailable;
        return true;
    }
    struct flock byte = byteOf(file.st_ino, F_WRLCK);
    if (::fcntl(fd, F_OFD_SETLK, &byte) != 0) {
        const int error = errno;
        if (error == EAGAIN || error == EACCES) {
            result = Result::HeldByAnotherRun;
            return true;
        }
        if (error == EINVAL || error == ENOSYS || error == EOPNOTSUPP) {
            return false;  // no such locks here
        }
        result = Result::Unavailable;
        return true;
    }
    held.insert(key);
    byteFile_ = fd;
    device_ = file.st_dev;
    inode_ = file.st_ino;
    result = Result::Claimed;
    return true;
}

FileClaim::Result FileClaim::claim(const struct stat& file)
{
    release();
    const std::string folder = claimsFolder();
    if (folder.empty()) {
        return Result::Unavailable;
    }
    Result result = Result::Unavailable;
    if (claimByte(folder, file, result)) {
        return result;
    }
    return claimByFile(folder, file);
}

FileClaim::Result FileClaim::claimByFile(const std::string& folder, const struct stat& file)
{
    const std::string path =
        folder + "/" + std::to_string(uint64_t(file.st_dev)) + "-" + std::to_string(uint64_t(file.st_ino));
    // The holder removes the name before letting go: a lock taken on a
    // name removed meanwhile is taken again on the new one.
    for (int attempt = 0; attempt < 8; ++attempt) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            return Result::Unavailable;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            ::close(fd);
            return error == EWOULDBLOCK ? Result::HeldByAnotherRun : Result::Unavailable;
        }
        struct stat held {}, named {};
        if (::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino) {
            fd_ = fd;
            path_ = path;
            return Result::Claimed;
        }
        ::close(fd);
    }
    return Result::Unavailable;
}

void FileClaim::release()
{
    if (byteFile_ >= 0) {
        std::lock_guard lock(claimsLock);
        struct flock byte = byteOf(inode_, F_UNLCK);
        ::fcntl(byteFile_, F_OFD_SETLK, &byte);
        held.erase(std::make_pair(device_, inode_));
        byteFile_ = -1;
    }
    if (fd_ >= 0) {
        ::unlink(path_.c_str());
        ::close(fd_);
        fd_ = -1;
        path_.clear();
    }
}
