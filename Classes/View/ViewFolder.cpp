#include "ViewFolder.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

ViewFolder::~ViewFolder() { ::close(fd); }

int ViewLocation::status(struct stat& st) const
{
    const int result = isFolderItself() ? ::fstat(folder->fd, &st)
                                        : ::fstatat(folder->fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
    return result == 0 ? 0 : errno;
}

int ViewLocation::open(int flags, mode_t mode) const
{
    return ::openat(folder->fd, isFolderItself() ? "." : name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
}

std::string ViewLocation::procPath() const
{
    std::string path = "/proc/self/fd/" + std::to_string(folder->fd);
    if (!isFolderItself()) {
        path += '/';
        path += name;
    }
    return path;
}

namespace {

// getxattrat(2), in kernels since 6.13: an attribute relative to a folder's
// descriptor, without walking a /proc path each time (on a tree's first
// listing that walk is a fifth of the view's work).
#ifdef __x86_64__
constexpr long kGetxattrat = 464;
#else
constexpr long kGetxattrat = -1;
#endif
struct XattrArguments {
    uint64_t value;
    uint32_t size;
    uint32_t flags;
};
// Kept apart for a folder's own descriptor (an O_PATH one, which some
// kernels refuse with EBADF) and for entries, so that a refusal of one
// does not cost the other its fast path.
std::atomic<bool> haveGetxattratForFolder {kGetxattrat > 0};
std::atomic<bool> haveGetxattratForEntry {kGetxattrat > 0};

// Refusals that may mean "not here" rather than an answer about the file.
bool mayBeUnsupported(int error)
{
    return error == ENOSYS || error == EINVAL || error == EBADF || error == EOPNOTSUPP;
}

}  // namespace

ssize_t ViewLocation::attribute(const char* attributeName, void* value, size_t size) const
{
    std::atomic<bool>& haveGetxattrat = isFolderItself() ? haveGetxattratForFolder : haveGetxattratForEntry;
    int refusal = 0;
    if (haveGetxattrat.load(std::memory_order_relaxed)) {
        XattrArguments arguments {uint64_t(reinterpret_cast<uintptr_t>(value)), uint32_t(size), 0};
        const long answer =
            ::syscall(kGetxattrat, folder->fd, isFolderItself() ? "" : name.c_str(),
                      isFolderItself() ? AT_EMPTY_PATH : AT_SYMLINK_NOFOLLOW, attributeName, &arguments,
                      sizeof arguments);
        if (answer >= 0 || !mayBeUnsupported(errno)) {
            return ssize_t(answer);
        }
        refusal = errno;
    }
    // A folder's own descriptor is a /proc link that must be followed; an
    // entry must not be.
    const std::string path = procPath();
    const ssize_t result = isFolderItself() ? ::getxattr(path.c_str(), attributeName, value, size)
                                            : ::lgetxattr(path.c_str(), attributeName, value, size);
    // The same refusal from the old call is the file's answer (no such
    // attribute space here); any other answer means the new call is not
    // to be had in this process.
    if (refusal != 0 && (refusal == ENOSYS || result >= 0 || errno != refusal)) {
        haveGetxattrat.store(false, std::memory_order_relaxed);
    }
    return result;
}
