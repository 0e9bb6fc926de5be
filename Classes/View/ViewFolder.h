#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <memory>
#include <string>

// A real folder the view holds open. Shared, so that a folder renamed or
// forgotten while an operation runs in it stays open until that operation
// is done.
struct ViewFolder {
    explicit ViewFolder(int descriptor) : fd(descriptor) {}
    ~ViewFolder();
    ViewFolder(const ViewFolder&) = delete;
    ViewFolder& operator=(const ViewFolder&) = delete;
    const int fd;
};

// Where a node of the view is in the real tree: an entry of a real folder,
// or (name empty) the real folder itself. Every call reaches the real file
// relative to the folder's descriptor, never through a path into the view.
struct ViewLocation {
    std::shared_ptr<ViewFolder> folder;
    std::string name;

    bool isFolderItself() const { return name.empty(); }
    // Without following a final symbolic link.
    int status(struct stat& st) const;
    // openat with O_NOFOLLOW and O_CLOEXEC added; -1 with errno set.
    int open(int flags, mode_t mode = 0) const;
    // "/proc/self/fd/N/name": for the calls that take only a path (the
    // l*xattr family, chmod). It resolves beneath the view's own mount.
    std::string procPath() const;
    // getxattr of the entry itself (a final link not followed), as the
    // system call answers: the length, or -1 with errno set.
    ssize_t attribute(const char* attributeName, void* value, size_t size) const;
};
