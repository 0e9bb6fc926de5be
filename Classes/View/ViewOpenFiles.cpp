#include "ViewOpenFiles.h"

#include <cerrno>

#include "ViewOpenFile.h"

void ViewOpenFiles::add(uint64_t node, const ViewOpenFile* file)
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
    if (::fstat(file->descriptor(), &st) != 0) {
        return errno;
    }
    if (file->decompresses()) {
        st.st_size = off_t(file->contentSize());
    }
    return 0;
}
