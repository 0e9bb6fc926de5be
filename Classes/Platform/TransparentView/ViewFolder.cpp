/*
 * Reaches a folder, or one entry in it, through the folder's open descriptor, which ViewFolder
 * closes when destroyed.
 */
#include "ViewFolder.h"

#include <fcntl.h>
#include <unistd.h>

ViewFolder::~ViewFolder() { ::close(fd); }

int ViewLocation::status(struct stat& st) const
{
    // A link is described itself, not its target.
    const int result = isFolderItself() ? ::fstat(folder->fd, &st)
                                        : ::fstatat(folder->fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
    return result == 0 ? 0 : errno;
}

int ViewLocation::open(int flags, mode_t mode) const
{
    return ::openat(folder->fd, isFolderItself() ? "." : name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
}

// The path means something only in this process, while the folder's descriptor stays open.
std::string ViewLocation::procPath() const
{
    std::string path = "/proc/self/fd/" + std::to_string(folder->fd);
    if (!isFolderItself()) {
        path += '/';
        path += name;
    }
    return path;
}
