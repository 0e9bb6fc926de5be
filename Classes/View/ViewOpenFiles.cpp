#include "ViewOpenFiles.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "ViewFileAccess.h"
#include "ViewOpenFile.h"

void ViewOpenFiles::add(uint64_t node, ViewOpenFile* file)
{
    std::lock_guard lock(mutex_);
    open_.emplace(node, file);
}

void ViewOpenFiles::remove(uint64_t node, const ViewOpenFile* file)
{
    std::lock_guard lock(mutex_);
    auto [first, last] = open_.equal_range(node);
    for (auto it = first; it != last; ++it) {
        if (it->second == file) {
            open_.erase(it);
            return;
        }
    }
}

int ViewOpenFiles::status(uint64_t node, struct stat& st) const
{
    std::lock_guard lock(mutex_);  // the file stays open while it is looked at
    auto found = open_.find(node);
    if (found == open_.end()) {
        return ENOENT;
    }
    const ViewOpenFile* file = found->second;
    const auto inUse = file->use();
    if (::fstat(file->descriptor(), &st) != 0) {
        return errno;
    }
    if (file->decompresses()) {
        st.st_size = off_t(file->contentSize());
    }
    return 0;
}

void ViewOpenFiles::followExpansion(uint64_t node, dev_t device, ino_t inode, const ViewLocation& where)
{
    std::lock_guard lock(mutex_);
    auto [first, last] = open_.equal_range(node);
    for (auto it = first; it != last; ++it) {
        ViewOpenFile* file = it->second;
        struct stat held {};
        {
            const auto inUse = file->use();
            // Only readers of that very image: a reader of a file replaced
            // by another (an editor's save) keeps what it opened.
            if (!file->decompresses() || ::fstat(file->descriptor(), &held) != 0 || held.st_dev != device ||
                held.st_ino != inode) {
                continue;
            }
        }
        const int fd = where.open(O_RDONLY | O_NONBLOCK);
        struct stat now {};
        if (fd < 0 || ::fstat(fd, &now) != 0 || now.st_ino == inode || ViewFileAccess::markerOf(fd) != 0) {
            if (fd >= 0) {
                ::close(fd);
            }
            continue;  // not the expanded file: the reader keeps its image
        }
        file->follow(fd);
    }
}
