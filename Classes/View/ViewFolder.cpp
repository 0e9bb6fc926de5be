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
std::atomic<bool> haveGetxattrat {kGetxattrat > 0};

}  // namespace

ssize_t ViewLocation::attribute(const char* attributeName, void* value, size_t size) const
{
    if (haveGetxattrat.load(std::memory_order_relaxed)) {
        XattrArguments arguments {uint64_t(reinterpret_cast<uintptr_t>(value)), uint32_t(size), 0};
        const long result =
            ::syscall(kGetxattrat, folder->fd, isFolderItself() ? "" : name.c_str(),
                      isFolderItself() ? AT_EMPTY_PATH : AT_SYMLINK_NOFOLLOW, attributeName, &arguments,
                      sizeof arguments);
        if (result >= 0 || errno != ENOSYS) {
            return ssize_t(result);
        }
        haveGetxattrat.store(false, std::memory_order_relaxed);
    }
    // A folder's own descriptor is a /proc link that must be followed; an
    // entry must not be.
    const std::string path = procPath();
    return isFolderItself() ? ::getxattr(path.c_str(), attributeName, value, size)
                            : ::lgetxattr(path.c_str(), attributeName, value, size);
}
