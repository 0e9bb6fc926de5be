#include "ViewChangeNotices.h"

#include <fcntl.h>
#include <linux/fuse.h>
#include <sys/stat.h>
#include <sys/uio.h>

#include <cerrno>

#include "ViewNodeTable.h"

namespace {

// A notice is a reply to no request (unique 0) whose error field says its
// kind. The kernel answers ENOENT when it does not hold the node or name:
// nothing was cached, nothing to drop.
int send(int connection, int32_t kind, const void* body, size_t bodySize, const std::string* name = nullptr)
{
    fuse_out_header header {};
    header.error = kind;
    header.unique = 0;
    iovec parts[3] = {{&header, sizeof header}, {const_cast<void*>(body), bodySize}, {nullptr, 0}};
    int count = 2;
    if (name) {
        parts[2] = {const_cast<char*>(name->c_str()), name->size() + 1};
        count = 3;
    }
    header.len = uint32_t(sizeof header + bodySize + (name ? name->size() + 1 : 0));
    for (;;) {
        if (::writev(connection, parts, count) >= 0) {
            return 0;
        }
        if (errno != EINTR) {
            return errno == ENOENT ? 0 : errno;
        }
    }
}

}  // namespace

ViewChangeNotices::ViewChangeNotices(int connection, int realFolder, const ViewTableMemory& tables)
    : connection_(connection), realFolder_(realFolder), tables_(tables)
{
}

bool ViewChangeNotices::split(const std::string& relativePath, std::vector<std::string>& components)
{
    components.clear();
    if (relativePath.empty()) {
        return true;
    }
    size_t from = 0;
    for (;;) {
        const size_t slash = relativePath.find('/', from);
        const std::string part = relativePath.substr(from, slash == std::string::npos ? std::string::npos : slash - from);
        if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string::npos) {
            return false;
        }
        components.push_back(part);
        if (slash == std::string::npos) {
            return true;
        }
        from = slash + 1;
    }
}

int ViewChangeNotices::dropNode(uint64_t node) const
{
    // From offset 0 to the end: the attributes and every page (for a
    // folder, the listing the kernel kept).
    fuse_notify_inval_inode_out body {};
    body.ino = node;
    body.off = 0;
    body.len = 0;
    return send(connection_, FUSE_NOTIFY_INVAL_INODE, &body, sizeof body);
}

int ViewChangeNotices::dropName(uint64_t parent, const std::string& name, bool expireOnly) const
{
    fuse_notify_inval_entry_out body {};
    body.parent = parent;
    body.namelen = uint32_t(name.size());
    // Kernels before 6.2 read the flags as padding and drop the name: for
    // a name no node of the view stands behind, the same to programs.
    body.flags = expireOnly ? FUSE_EXPIRE_ONLY : 0;
    return send(connection_, FUSE_NOTIFY_INVAL_ENTRY, &body, sizeof body, &name);
}

int ViewChangeNotices::changed(const std::string& relativePath) const
{
    std::vector<std::string> components;
    if (!split(relativePath, components)) {
        return EINVAL;
    }
    const ViewNodeTable::HeldPath held = ViewNodeTable::heldPath(tables_, components);
    int error = 0;
    if (held.node != 0) {
        error = dropNode(held.node);
    }
    if (components.empty()) {
        return error;
    }
    // Its folder's times moved, and its listing may show another entry.
    const bool folderHeld = held.deepestFolderDepth + 1 == components.size();
    if (folderHeld) {
        if (const int folderError = dropNode(held.deepestFolder); error == 0) {
            error = folderError;
        }
    }
    // A name the kernel holds no node for may be kept as missing (the
    // view lets it keep a name's absence as long as a name): the first such
    // name on the way is looked up again. Expired, not dropped: should a
    // lookup have made a node for it meanwhile, its name stays.
    if (held.node == 0) {
        if (const int nameError = dropName(held.deepestFolder, components[held.deepestFolderDepth], true);
            error == 0) {
            error = nameError;
        }
    }
    // A name gone beneath goes from the kernel's names too. A name still
    // there stays: the node is the name, whatever file it holds now, and
    // dropping the name of an open file or a working folder would show it
    // as deleted.
    struct stat st {};
    if (folderHeld && ::fstatat(realFolder_, relativePath.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 &&
        errno == ENOENT) {
        if (const int nameError = dropName(held.deepestFolder, components.back(), false); error == 0) {
            error = nameError;
        }
    }
    return error;
}
