#include "CRFolderCheck.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "MountTable.h"
#include "ViewMountState.h"

namespace {

std::string text(int error) { return std::strerror(error); }

bool startsWith(const std::string& text, const char* prefix)
{
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// File systems whose files live elsewhere, or that hold no user files: a
// view over them would serve a network's or the kernel's files, and their
// attributes are not kept as a local disk keeps them.
bool isRemoteOrVirtual(const std::string& type)
{
    static const char* const kTypes[] = {
        "nfs", "nfs4", "cifs", "smb3", "smbfs", "ncpfs", "afs", "ceph", "9p", "glusterfs", "lustre",
        "proc", "sysfs", "devtmpfs", "devpts", "securityfs", "debugfs", "tracefs", "configfs", "pstore",
        "bpf", "mqueue", "hugetlbfs", "autofs", "binfmt_misc", "efivarfs", "fusectl", "rpc_pipefs",
        "nsfs", "cgroup", "cgroup2",
    };
    for (const char* known : kTypes) {
        if (type == known) {
            return true;
        }
    }
    return startsWith(type, "fuse") || startsWith(type, "nfs");
}

// The mount the folder's files are on: the deepest mount point of its
// device that encloses it.
std::string fileSystemTypeOf(const std::string& folder, dev_t device)
{
    std::string type;
    size_t best = 0;
    for (const MountEntry& entry : MountTable::read()) {
        const bool encloses = folder.compare(0, entry.point.size(), entry.point) == 0 &&
                              (folder.size() == entry.point.size() || entry.point == "/" ||
                               folder[entry.point.size()] == '/');
        if (entry.device == device && encloses && entry.point.size() >= best) {
            best = entry.point.size();
            type = entry.type;
        }
    }
    return type;
}

}  // namespace

std::string CRFolderCheck::reasonAgainst(const std::string& folder, bool withView)
{
    struct stat status {};
    if (::stat(folder.c_str(), &status) != 0) {
        return text(errno);
    }
    if (!S_ISDIR(status.st_mode)) {
        return "not a folder";
    }
    // A view of its own (the folder is watched already, or mounted by hand)
    // shows its real folder's files: the checks below go through it.
    const std::string view = ViewMountState::viewHolding(folder);
    if (!view.empty() && view != folder) {
        return "it lies inside the view of " + view +
               ", a watched folder: its files are watched with it already";
    }
    struct statvfs volume {};
    if (::statvfs(folder.c_str(), &volume) == 0 && (volume.f_flag & ST_RDONLY)) {
        return "it is on a read-only mount, so no file in it can be replaced by its compressed copy";
    }
    if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
        return "you cannot write in it (" + text(errno) + "), so no file in it can be replaced by its compressed copy";
    }
    // Replacing an attribute that is not there changes nothing: a file
    // system that keeps user attributes answers that it is missing.
    if (::lsetxattr(folder.c_str(), "user.crambler.probe", "", 0, XATTR_REPLACE) != 0 &&
        (errno == ENOTSUP || errno == EOPNOTSUPP)) {
        return "its file system does not keep user extended attributes, which compressed files need (" +
               text(errno) + ")";
    }
    if (view.empty() && withView) {
        const std::string type = fileSystemTypeOf(folder, status.st_dev);
        if (isRemoteOrVirtual(type)) {
            return "its file system (" + type +
                   ") is not a local disk a view can be mounted over; add it with --no-view to keep it "
                   "compressed without a view";
        }
    }
    return {};
}
