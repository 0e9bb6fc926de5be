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

namespace {

// Whether the reader's file held holds what the name held before the
// writer's open: the very image, or the same contents in another file.
bool holdsFormer(const ViewOpenFile& file, const struct stat& held, const ViewFileAccess::Former& former)
{
    if (held.st_dev == former.device && held.st_ino == former.inode) {
        return file.decompresses();  // a plain file written in place is read in place
    }
    const uint64_t size = file.decompresses() ? file.contentSize() : uint64_t(held.st_size);
    return size == former.contentSize && held.st_mtim.tv_sec == former.modified.tv_sec &&
           held.st_mtim.tv_nsec == former.modified.tv_nsec;
}

}  // namespace

void ViewOpenFiles::followWriter(uint64_t node, const ViewFileAccess::Former& former, dev_t device, ino_t inode,
                                 const ViewLocation& where)
{
    std::lock_guard lock(mutex_);
    auto [first, last] = open_.equal_range(node);
    for (auto it = first; it != last; ++it) {
        ViewOpenFile* file = it->second;
        {
            const auto inUse = file->use();
            struct stat held {};
            // Readers only: a writer holds the file being written (no swap
            // beneath takes a file open for writing).
            const int mode = ::fcntl(file->descriptor(), F_GETFL);
            if (mode < 0 || (mode & O_ACCMODE) != O_RDONLY || ::fstat(file->descriptor(), &held) != 0) {
                continue;
            }
            const bool writtenFile = held.st_dev == device && held.st_ino == inode && !file->decompresses();
            if (writtenFile || !holdsFormer(*file, held, former)) {
                continue;
            }
        }
        const int fd = where.open(O_RDONLY | O_NONBLOCK);
        struct stat now {};
        if (fd < 0 || ::fstat(fd, &now) != 0 || now.st_dev != device || now.st_ino != inode ||
            ViewFileAccess::markerOf(fd) != 0) {
            if (fd >= 0) {
                ::close(fd);
            }
            continue;  // not the file being written: the reader keeps its own
        }
        file->follow(fd);
    }
}
