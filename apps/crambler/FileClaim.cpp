#include "FileClaim.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "RuntimeFolder.h"

std::string FileClaim::claimsFolder()
{
    static std::once_flag once;
    static std::string folder;
    std::call_once(once, [] { folder = RuntimeFolder::subfolder("claims"); });
    return folder;
}

FileClaim::Result FileClaim::claim(const struct stat& file)
{
    release();
    const std::string folder = claimsFolder();
    if (folder.empty()) {
        return Result::Unavailable;
    }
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
    if (fd_ >= 0) {
        ::unlink(path_.c_str());
        ::close(fd_);
        fd_ = -1;
        path_.clear();
    }
}
