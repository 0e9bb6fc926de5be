/*
 * Works out after the fact why an operation on a file did not succeed, by testing possible causes
 * in turn and returning at the first that fits. explain() starts with what happened to the file
 * itself, goes on to its flags, permissions and locks, then to the folders, disk space and
 * ownership, and falls back on the engine's own words. The order matters: a later test takes for
 * granted that the earlier ones found nothing. The state is probed anew, so the answer describes
 * the moment of asking, helped by the errors the caller recorded.
 */
#include "FailureCause.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "BVFileManager.h"
#include "HFSFileLayer.h"

namespace {

using Finding = FailureCause::Finding;

Finding failed(std::string reason) { return {false, std::move(reason)}; }

std::string text(int error) { return std::strerror(error); }

std::string temporaryFolder()
{
    const char* folder = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    return folder && *folder ? folder : "/tmp";
}

bool inOurGroups(gid_t group)
{
    // Asked separately, since getgroups need not list the effective group.
    if (group == ::getegid()) {
        return true;
    }
    // The call with size 0 only returns the count. The extra slot keeps the size above 0 for a
    // process without supplementary groups, as size 0 would ask for the count again.
    std::vector<gid_t> groups(size_t(::getgroups(0, nullptr)) + 1);
    const int count = ::getgroups(int(groups.size()), groups.data());
    for (int i = 0; i < count; ++i) {
        if (groups[size_t(i)] == group) {
            return true;
        }
    }
    return false;
}

// Whether a folder's disk has no room left for a file of this many bytes.
bool isFull(const std::string& folder, uint64_t needed)
{
    struct statvfs volume {};
    if (::statvfs(folder.c_str(), &volume) != 0) {
        // A volume that cannot be queried is not called full, so that the search goes on to other
        // causes.
        return false;
    }
    // f_bavail counts the blocks open to unprivileged users, in units of f_frsize.
    const uint64_t free = uint64_t(volume.f_bavail) * volume.f_frsize;
    // A disk with free bytes but no free inodes cannot take a new file either.
    return free < needed || volume.f_favail == 0;
}

// Whether the file system of a path keeps "user." attributes.
int userAttributesError(const std::string& path)
{
    // Reading an attribute that need not exist is enough: where such attributes are supported its
    // absence gives ENODATA, which does not count as an error here.
    if (::lgetxattr(path.c_str(), "user.crambler.probe", nullptr, 0) < 0 && (errno == ENOTSUP || errno == EOPNOTSUPP)) {
        return errno;
    }
    return 0;
}

}  // namespace

// "a/b" gives "a", "/b" gives "/" and "b" gives ".".
std::string FailureCause::folderOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool FailureCause::replacementInUse(const std::string& path)
{
    const std::string replacement = BVFileManager::getTemporaryFileNameBasedOnExistingPath(path);
    // With no separate name there is no replacement to look at, and the lock tried below would be
    // on the file itself.
    if (replacement == path) {
        return false;
    }
    int fd = -1;
    const int error = HFSFileLayer::current().openLocked(replacement, O_RDONLY | O_NONBLOCK, 0, fd);
    if (fd >= 0) {
        ::close(fd);
    }
    // Only a refused lock means someone is at work; a replacement that does not exist, or any
    // other error, gives false.
    return error == EWOULDBLOCK;
}

FailureCause::Finding FailureCause::explain(Operation operation, const std::string& path, const struct stat& before,
                                            const CRError& engineError, int lastError, const std::string& lastWhat)
{
    const bool compressing = operation == Operation::Compress;
    struct stat now {};
    if (::lstat(path.c_str(), &now) != 0) {
        return failed("disappeared while being " + std::string(compressing ? "compressed" : "expanded") + ": " +
                      text(errno));
    }
    // Device and inode identify the file: a rename over the path leaves the name but brings
    // another inode.
    if (now.st_dev != before.st_dev || now.st_ino != before.st_ino) {
        return {true, "replaced by another program meanwhile; left alone"};
    }
    HFSFileLayer::Status status;
    if (compressing && HFSFileLayer::current().status(path, status) == 0 &&
        (status.flags & HFSFileLayer::kUFCompressed)) {
        return {true, "compressed meanwhile by another program"};
    }
    // The change time moves with contents and metadata alike, and programs cannot set it back as
    // they can the modification time.
    if (now.st_ctim.tv_sec != before.st_ctim.tv_sec || now.st_ctim.tv_nsec != before.st_ctim.tv_nsec) {
        return failed("changed while being " + std::string(compressing ? "compressed" : "expanded") +
                      "; try again once it is left alone");
    }

    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return failed("cannot be read: " + text(errno));
    }
    int attributes = 0;
    // Some file systems do not answer this request; the two flag tests below are then passed over.
    const bool haveFlags = ::ioctl(fd, FS_IOC_GETFLAGS, &attributes) == 0;
    // Whether another process holds the file locked, as the engine asks.
    bool locked = false;
    // The zeroed start and length cover the whole file, and the open-file-description commands
    // require l_pid to be 0. Asking about a write lock also reveals read locks held by others, and
    // F_OFD_GETLK takes no lock itself.
    struct flock record {};
    record.l_type = F_WRLCK;
    record.l_whence = SEEK_SET;
    if (::fcntl(fd, F_OFD_GETLK, &record) == 0 && record.l_type != F_UNLCK) {
        // flock locks are separate from record locks on local file systems, so both are asked. One
        // obtained here goes with the close below.
        locked = true;
    } else if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        locked = errno == EWOULDBLOCK;
    }
    ::close(fd);
    // Tested before the write permission, which would fail for an immutable file with a less
    // telling message.
    if (haveFlags && (attributes & FS_IMMUTABLE_FL)) {
        return failed("is immutable (chattr +i): it cannot be changed or replaced");
    }
    if (haveFlags && (attributes & FS_APPEND_FL)) {
        return failed("is append-only (chattr +a): it cannot be replaced");
    }
    if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) {
        return failed("cannot be written: " + text(errno));
    }
    if (locked) {
        // A lock on the file alone may be any program's; a locked replacement beside it shows that
        // the same kind of work is under way, which makes this a skip.
        if (replacementInUse(path)) {
            return {true, "being " + std::string(compressing ? "compressed" : "expanded") +
                              " by another run or the helper"};
        }
        return failed("locked by another process");
    }

    const std::string folder = folderOf(path);
    if (const int error = userAttributesError(path); error != 0) {
        return failed("its file system does not keep user extended attributes, which compressed files need: " +
                      text(error));
    }
    if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
        return failed("its folder " + folder + " is not writable, so the file cannot be replaced: " + text(errno));
    }
    const std::string temporary = temporaryFolder();
    if (::faccessat(AT_FDCWD, temporary.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
        return failed("the temporary folder " + temporary + " is not writable: " + text(errno));
    }
    // st_blocks counts 512-byte units, and compressing is taken to need half the present
    // allocation: 2048 blocks are 1048576 bytes, so 524288 are needed. Expanding is measured by
    // the full st_size.
    const uint64_t needed = compressing ? uint64_t(before.st_blocks) * 512 / 2 : uint64_t(before.st_size);
    if (lastError == ENOSPC || lastError == EDQUOT || isFull(folder, needed) || isFull(temporary, needed)) {
        // The temporary folder is named only when it alone is short of room. Otherwise it is the
        // file's folder, also when the engine reported a full disk and both have room again by
        // now.
        const std::string where = isFull(temporary, needed) && !isFull(folder, needed) ? temporary : folder;
        return failed("no room on the disk holding " + where + ": " +
                      text(lastError == EDQUOT ? EDQUOT : ENOSPC));
    }
    if (lastError == EXDEV) {
        return failed("the new copy cannot be renamed into place across file systems (" + temporary + " and " +
                      folder + " are on different mounts): " + text(EXDEV));
    }
    // Root may give a file to anyone; other users can only keep their own user and a group they
    // belong to.
    const bool cannotTakeOwner = ::geteuid() != 0 && (now.st_uid != ::geteuid() || !inOurGroups(now.st_gid));
    // Foreign ownership alone is no proof: with another recorded error, that error is reported
    // further down instead.
    if (cannotTakeOwner && (lastError == EPERM || lastError == 0)) {
        return failed("belongs to another user or group (" + std::to_string(now.st_uid) + ":" +
                      std::to_string(now.st_gid) + "), which the new copy cannot be given: " + text(EPERM));
    }
    if (lastError == ENOTSUP || lastError == EOPNOTSUPP) {
        return failed("its file system does not keep user extended attributes, which compressed files need: " +
                      text(lastError));
    }
    // No known cause fitted, so the most specific record is used: the error number, then the
    // engine's description, then the bare note, and last a general sentence.
    if (lastError != 0) {
        return failed(text(lastError) + (lastWhat.empty() ? std::string() : " (" + lastWhat + ")"));
    }
    if (!engineError.description.empty()) {
        return failed(engineError.description);
    }
    if (!lastWhat.empty()) {
        return failed(lastWhat);
    }
    return failed(compressing ? "not compressed: the new copy could not take the file's place"
                              : "not expanded: the expanded copy could not take the file's place");
}
