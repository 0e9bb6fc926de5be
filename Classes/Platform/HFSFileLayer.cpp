/*
 * Implements the file layer on plain Linux calls: extended attributes hold the named values and
 * the flags word, and a marker attribute decides whether an inode's bytes count as data or as a
 * resource fork. The fork operations test that marker on a descriptor already open, before they
 * truncate or hand anything out, so one kind of content is not mistaken for the other. Attribute
 * calls for the fork's name are routed to the fork functions, the rest to the matching Linux
 * attribute. The path and descriptor variants share the helpers at the top. The only state kept
 * between calls is the pointer to the current layer.
 */
#include "HFSFileLayer.h"

#include "FileDescriptor.h"
#include "MountTable.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cerrno>
#include <cstring>

namespace {

constexpr const char* kUserPrefix = "user.";
// Attribute values up to this size are read in one call.
constexpr size_t kSmallAttribute = 512;

// Null means the built-in Linux layer. The pointer is not owned, so a replacement must outlive its
// time as the current layer.
std::atomic<HFSFileLayer*> g_current{nullptr};

// The static is built on the first call, which C++ makes thread-safe, so the layer also works when
// it is used during the start-up of other globals.
HFSFileLayer& linuxLayer()
{
    static HFSFileLayer layer;
    return layer;
}

std::string linuxName(const std::string& name) { return kUserPrefix + name; }

// Names the layer keeps for itself, as callers would spell them.
bool isReservedName(const std::string& name)
{
    // The name is compared after prefixing: "cramble.flags" becomes "user.cramble.flags" and is
    // caught, so callers cannot read or change the layer's bookkeeping through the attribute
    // calls.
    return linuxName(name) == HFSFileLayer::kFlagsName || linuxName(name) == HFSFileLayer::kForkMarkerName;
}

ssize_t rawGet(const std::string& path, const char* name, void* buf, size_t size, bool follow)
{
    // The "l" variant works on a final symbolic link itself. With size 0 both calls only return
    // the length of the value.
    return follow ? ::getxattr(path.c_str(), name, buf, size) : ::lgetxattr(path.c_str(), name, buf, size);
}

// The marker's value is empty, so a length of 0 still means present; only a negative result counts
// as no fork. Any error, not just a missing attribute, therefore reads as unforked.
bool hasForkMarker(const std::string& path, bool follow)
{
    return rawGet(path, HFSFileLayer::kForkMarkerName, nullptr, 0, follow) >= 0;
}

bool descriptorHasForkMarker(int fd)
{
    return ::fgetxattr(fd, HFSFileLayer::kForkMarkerName, nullptr, 0) >= 0;
}

// Puts the little-endian word together byte by byte, whatever the host's byte order: 20 00 00 00
// gives 0x20. The length is the raw result of the getxattr call, so -1 for a failure also ends as
// 0. Callers pass an 8-byte buffer; a value that is too long gives a length other than 4 or an
// error, and is ignored rather than cut to its first four bytes.
uint32_t decodeFlags(const uint8_t* bytes, ssize_t length)
{
    if (length != 4) {
        return 0;  // absent or not ours: no flags
    }
    return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
}

// Expects out.st fresh from stat. For a forked file of 5000 bytes, resourceForkSize becomes 5000
// and st_size 0. The fork size must be taken before st_size is cleared. A marker on anything but a
// regular file is ignored.
void fillForkState(HFSFileLayer::Status& out, bool forked, uint32_t flags)
{
    out.flags = flags;
    out.hasResourceFork = forked && S_ISREG(out.st.st_mode);
    out.resourceForkSize = out.hasResourceFork ? out.st.st_size : 0;
    if (out.hasResourceFork) {
        out.st.st_size = 0;
    }
}

// The error is passed by value, so errno has been read before close runs and can change it.
int closeKeepingErrno(int fd, int error)
{
    ::close(fd);
    return error;
}

// Reads from the descriptor's current offset to the end. After an error, out still holds the bytes
// read before it, so callers must go by the return value.
int readWholeDescriptor(int fd, std::vector<uint8_t>& out)
{
    out.clear();
    uint8_t buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        if (n == 0) {
            return 0;
        }
        out.insert(out.end(), buffer, buffer + n);
    }
}

// Reads an attribute's value with get(buffer, size), one of the getxattr
// calls; only whether it is there when value is null. Most values are small
// (a header, a marker, a signature): one call reads them; a larger one is
// asked for its size first.
template <typename Get>
int readAttributeValue(const Get& get, std::vector<uint8_t>* value)
{
    if (value) {
        uint8_t small[kSmallAttribute];
        const ssize_t got = get(small, sizeof small);
        if (got >= 0) {
            value->assign(small, small + got);
            return 0;
        }
        // ERANGE says the value exists but is larger than the small buffer; any other error is
        // final.
        if (errno != ERANGE) {
            return errno;
        }
    }
    for (;;) {
        const ssize_t size = get(nullptr, 0);
        if (size < 0) {
            return errno;
        }
        // The size query succeeded, which already proves the attribute is there.
        if (!value) {
            return 0;
        }
        value->resize(size_t(size));
        const ssize_t got = get(value->data(), value->size());
        if (got >= 0) {
            // The value may have shrunk since its size was asked, so the vector is cut to what was
            // really read.
            value->resize(size_t(got));
            return 0;
        }
        if (errno != ERANGE) {
            return errno;  // ERANGE: the value grew in between; ask again
        }
    }
}

// The names of the user attributes as callers spell them, the layer's own
// left out; list(buffer, size) is one of the listxattr calls.
bool isAccessAttribute(const std::string& name)
{
    return name.rfind("system.posix_acl_", 0) == 0 || name.rfind("security.", 0) == 0;
}

// Turns the kernel's NUL-separated list into callers' names: "user.a", "user.cramble.flags" and
// "user.cramble.rsrc" come out as "a" and "com.apple.ResourceFork". When accessNames is given, it
// collects the ACL and security names from the same listing, in their full Linux spelling.
template <typename List>
int listUserAttributes(const List& list, std::vector<std::string>& names,
                       std::vector<std::string>* accessNames = nullptr)
{
    names.clear();
    if (accessNames) {
        accessNames->clear();
    }
    std::vector<char> buffer;
    // Most files have a few names: one call lists them; a long list is
    // asked for its size first.
    char small[1024];
    bool listed = false;
    if (const ssize_t got = list(small, sizeof small); got >= 0) {
        buffer.assign(small, small + got);
        listed = true;
    } else if (errno != ERANGE) {
        return errno;
    }
    // Asks for the size and then for the list, and starts over with ERANGE if names were added
    // between the two calls.
    while (!listed) {
        const ssize_t size = list(nullptr, 0);
        if (size < 0) {
            return errno;
        }
        buffer.resize(size_t(size));
        // The names may all have gone since the first attempt; both outputs are already empty.
        if (size == 0) {
            return 0;
        }
        const ssize_t got = list(buffer.data(), buffer.size());
        if (got >= 0) {
            buffer.resize(size_t(got));
            break;
        }
        if (errno != ERANGE) {
            return errno;
        }
    }
    const std::string prefix = kUserPrefix;
    for (size_t start = 0; start < buffer.size();) {
        const size_t end = std::find(buffer.begin() + long(start), buffer.end(), '\0') - buffer.begin();
        std::string raw(buffer.data() + start, end - start);
        // Moves past the terminator before the name is judged, so each branch below continues with
        // the next name.
        start = end + 1;
        if (accessNames && isAccessAttribute(raw)) {
            accessNames->push_back(raw);
        }
        if (raw == HFSFileLayer::kForkMarkerName) {
            names.push_back(HFSFileLayer::kResourceForkAttribute);
        } else if (raw != HFSFileLayer::kFlagsName && raw.compare(0, prefix.size(), prefix) == 0) {
            names.push_back(raw.substr(prefix.size()));
        }
    }
    return 0;
}

}  // namespace

HFSFileLayer::~HFSFileLayer() = default;

// The acquire load pairs with the release store in setCurrent: a thread that sees a replacement
// pointer also sees the object it points to fully built.
HFSFileLayer& HFSFileLayer::current()
{
    HFSFileLayer* layer = g_current.load(std::memory_order_acquire);
    return layer ? *layer : linuxLayer();
}

void HFSFileLayer::setCurrent(HFSFileLayer* layer) { g_current.store(layer, std::memory_order_release); }

// A failed stat is the only error reported. A flags word or marker that cannot be read counts as
// absent, so a file system without user attributes gives plain files with no flags.
int HFSFileLayer::status(const std::string& path, Status& out, bool follow)
{
    out = Status{};
    if ((follow ? ::stat(path.c_str(), &out.st) : ::lstat(path.c_str(), &out.st)) != 0) {
        return errno;
    }
    uint8_t flagBytes[8];
    ssize_t length = rawGet(path, kFlagsName, flagBytes, sizeof flagBytes, follow);
    fillForkState(out, hasForkMarker(path, follow), decodeFlags(flagBytes, length));
    return 0;
}

// Stat, flags and marker are all read through one descriptor, so they describe the same inode even
// if its path is renamed or replaced meanwhile.
int HFSFileLayer::statusOfDescriptor(int fd, Status& out)
{
    out = Status{};
    if (::fstat(fd, &out.st) != 0) {
        return errno;
    }
    uint8_t flagBytes[8];
    ssize_t length = ::fgetxattr(fd, kFlagsName, flagBytes, sizeof flagBytes);
    fillForkState(out, descriptorHasForkMarker(fd), decodeFlags(flagBytes, length));
    return 0;
}

int HFSFileLayer::getAttribute(const std::string& path, const std::string& name, std::vector<uint8_t>* value,
                               bool follow)
{
    // Reading a reserved name looks like a missing attribute, while setting or removing one is
    // refused with EPERM.
    if (isReservedName(name)) {
        return ENODATA;
    }
    if (name == kResourceForkAttribute && !value) {
        // Presence only: never read a fork (it may be gigabytes) to tell.
        struct stat st {};
        if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) {
            return errno;
        }
        return S_ISREG(st.st_mode) && hasForkMarker(path, follow) ? 0 : ENODATA;
    }
    if (name == kResourceForkAttribute) {
        int fd = -1;
        // Without follow, O_NOFOLLOW makes a final symbolic link an error instead of opening its
        // target.
        int error = openResourceFork(path, O_RDONLY | (follow ? 0 : O_NOFOLLOW), 0, fd);
        if (error != 0) {
            // openResourceFork answers ENOENT both for a missing file and for a file without a
            // fork. If the path exists, it was the latter, which for an attribute is ENODATA.
            return error == ENOENT && ::access(path.c_str(), F_OK) == 0 ? ENODATA : error;
        }
        std::vector<uint8_t> scratch;
        error = readWholeDescriptor(fd, value ? *value : scratch);
        ::close(fd);
        return error;
    }
    const std::string linux = linuxName(name);
    return readAttributeValue(
        [&](void* buffer, size_t size) { return rawGet(path, linux.c_str(), buffer, size, follow); }, value);
}

int HFSFileLayer::setAttribute(const std::string& path, const std::string& name, const void* data, size_t size,
                               bool follow)
{
    if (isReservedName(name)) {
        return EPERM;
    }
    if (name == kResourceForkAttribute) {
        int fd = -1;
        // O_TRUNC makes the new value replace the whole fork instead of overwriting only its
        // start. A file without a fork gets one here if it is empty; one that holds data is
        // refused with EEXIST.
        int error = openResourceFork(path, O_WRONLY | O_TRUNC | (follow ? 0 : O_NOFOLLOW), 0, fd);
        if (error != 0) {
            return error;
        }
        error = FileDescriptor::writeAll(fd, data, size) ? 0 : errno;
        return closeKeepingErrno(fd, error);
    }
    // The flag argument 0 below lets the call create the attribute or replace an existing one.
    const std::string linux = linuxName(name);
    int rc = follow ? ::setxattr(path.c_str(), linux.c_str(), data, size, 0)
                    : ::lsetxattr(path.c_str(), linux.c_str(), data, size, 0);
    return rc == 0 ? 0 : errno;
}

int HFSFileLayer::removeAttribute(const std::string& path, const std::string& name, bool follow)
{
    if (isReservedName(name)) {
        return EPERM;
    }
    if (name == kResourceForkAttribute) {
        if (!hasForkMarker(path, follow)) {
            return ::access(path.c_str(), F_OK) == 0 || !follow ? ENODATA : errno;
        }
        return removeResourceFork(path);
    }
    const std::string linux = linuxName(name);
    int rc = follow ? ::removexattr(path.c_str(), linux.c_str()) : ::lremovexattr(path.c_str(), linux.c_str());
    return rc == 0 ? 0 : errno;
}

int HFSFileLayer::listAttributes(const std::string& path, std::vector<std::string>& names, bool follow)
{
    return listUserAttributes(
        [&](char* buffer, size_t size) {
            return follow ? ::listxattr(path.c_str(), buffer, size) : ::llistxattr(path.c_str(), buffer, size);
        },
        names);
}

// The lstat comes first so that a missing path is an error. After that, a flags word that is
// absent or unreadable is simply 0.
int HFSFileLayer::getFlags(const std::string& path, uint32_t& flags)
{
    flags = 0;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        return errno;
    }
    uint8_t bytes[8];
    flags = decodeFlags(bytes, ::lgetxattr(path.c_str(), kFlagsName, bytes, sizeof bytes));
    return 0;
}

int HFSFileLayer::setFlags(const std::string& path, uint32_t flags)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        return errno;
    }
    // Clearing flags that were never set must succeed, so ENODATA is not an error here.
    if (flags == 0) {
        // Absent means 0: a file without flags carries no attribute.
        if (::lremovexattr(path.c_str(), kFlagsName) != 0 && errno != ENODATA) {
            return errno;
        }
        return 0;
    }
    // Fixed little-endian order, the inverse of decodeFlags: 0x20 is stored as 20 00 00 00.
    const uint8_t bytes[4] = {uint8_t(flags), uint8_t(flags >> 8), uint8_t(flags >> 16), uint8_t(flags >> 24)};
    return ::lsetxattr(path.c_str(), kFlagsName, bytes, sizeof bytes, 0) == 0 ? 0 : errno;
}

// The descriptor counterpart of getAttribute. The status tells whether there is a fork, so a
// presence test never opens it, and a missing fork is ENODATA before any open is tried.
int HFSFileLayer::getAttributeOfDescriptor(int fd, const std::string& name, std::vector<uint8_t>* value)
{
    if (isReservedName(name)) {
        return ENODATA;
    }
    if (name == kResourceForkAttribute) {
        Status status;
        if (int error = statusOfDescriptor(fd, status); error != 0) {
            return error;
        }
        if (!status.hasResourceFork) {
            return ENODATA;
        }
        if (!value) {
            return 0;
        }
        int fork = -1;
        if (int error = openResourceForkOfDescriptor(fd, O_RDONLY, fork); error != 0) {
            return error;
        }
        return closeKeepingErrno(fork, readWholeDescriptor(fork, *value));
    }
    const std::string linux = linuxName(name);
    return readAttributeValue(
        [&](void* buffer, size_t size) { return ::fgetxattr(fd, linux.c_str(), buffer, size); }, value);
}

int HFSFileLayer::setAttributeOfDescriptor(int fd, const std::string& name, const void* data, size_t size)
{
    if (isReservedName(name)) {
        return EPERM;
    }
    if (name == kResourceForkAttribute) {
        // The fork is written through a second descriptor, so the caller's offset does not move
        // and fd itself need not be open for writing.
        int fork = -1;
        if (int error = openResourceForkOfDescriptor(fd, O_WRONLY | O_TRUNC, fork); error != 0) {
            return error;
        }
        return closeKeepingErrno(fork, FileDescriptor::writeAll(fork, data, size) ? 0 : errno);
    }
    return ::fsetxattr(fd, linuxName(name).c_str(), data, size, 0) == 0 ? 0 : errno;
}

int HFSFileLayer::removeAttributeOfDescriptor(int fd, const std::string& name)
{
    if (isReservedName(name) || name == kResourceForkAttribute) {
        return EPERM;  // a fork is removed by path, where it can be opened for writing
    }
    return ::fremovexattr(fd, linuxName(name).c_str()) == 0 ? 0 : errno;
}

int HFSFileLayer::listAttributesOfDescriptor(int fd, std::vector<std::string>& names)
{
    return listUserAttributes([&](char* buffer, size_t size) { return ::flistxattr(fd, buffer, size); }, names);
}

int HFSFileLayer::listAttributesOfDescriptor(int fd, std::vector<std::string>& names,
                                             std::vector<std::string>& accessNames)
{
    return listUserAttributes([&](char* buffer, size_t size) { return ::flistxattr(fd, buffer, size); }, names,
                              &accessNames);
}

int HFSFileLayer::setFlagsOfDescriptor(int fd, uint32_t flags)
{
    if (flags == 0) {
        if (::fremovexattr(fd, kFlagsName) != 0 && errno != ENODATA) {
            return errno;
        }
        return 0;
    }
    const uint8_t bytes[4] = {uint8_t(flags), uint8_t(flags >> 8), uint8_t(flags >> 16), uint8_t(flags >> 24)};
    return ::fsetxattr(fd, kFlagsName, bytes, sizeof bytes, 0) == 0 ? 0 : errno;
}

int HFSFileLayer::keepResourceForkAsDataOfDescriptor(int fd)
{
    // Only the marker goes; the bytes stay where they are and count as the data fork from then on.
    // A file without the marker already has that state, hence 0 for ENODATA.
    return ::fremovexattr(fd, kForkMarkerName) == 0 || errno == ENODATA ? 0 : errno;
}

// Checks the type and marker through fd, marks an empty file when opening for writing, then
// reopens the same inode through /proc. Without a fork, a read-only open gives ENOENT. forkFd
// stays -1 unless the call succeeds, and then the caller must close it.
int HFSFileLayer::openResourceForkOfDescriptor(int fd, int flags, int& forkFd)
{
    forkFd = -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return errno;
    }
    if (!S_ISREG(st.st_mode)) {
        return S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    }
    const bool writing = (flags & O_ACCMODE) != O_RDONLY;
    if (!descriptorHasForkMarker(fd)) {
        if (!writing) {
            return ENOENT;
        }
        // The marker reinterprets all of the file's bytes, so putting it on a file with contents
        // would turn its data into a fork.
        if (st.st_size != 0) {
            return EEXIST;  // the data fork is not empty
        }
        // The marker is set before any fork byte can be written. In the other order, an
        // interruption would leave fork bytes that read as plain data.
        if (::fsetxattr(fd, kForkMarkerName, "", 0, 0) != 0) {
            return errno;
        }
    }
    // A new open file description of the same file, so the caller's offset
    // and mode are its own; reading never needs more than the caller's.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    // O_TRUNC is held back until the inode has been checked below. O_CREAT and O_EXCL are dropped
    // because the file exists, and together they would make the open fail with EEXIST.
    const int descriptor = ::open(self.c_str(), (flags & ~(O_TRUNC | O_CREAT | O_EXCL)) | O_CLOEXEC | O_NONBLOCK);
    if (descriptor < 0) {
        return errno;
    }
    struct stat opened {};
    // Device and inode must match those of fd before anything is truncated or handed out;
    // otherwise the answer is ESTALE.
    if (::fstat(descriptor, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
        return closeKeepingErrno(descriptor, ESTALE);
    }
    if (writing && (flags & O_TRUNC) && ::ftruncate(descriptor, 0) != 0) {
        return closeKeepingErrno(descriptor, errno);
    }
    forkFd = descriptor;
    return 0;
}

int HFSFileLayer::resourceForkToReadOfDescriptor(int fd, const Status& status, int& forkFd)
{
    forkFd = -1;
    // Relies on the passed status and does not look at the marker again, so the status has to
    // belong to fd and be current.
    if (!status.hasResourceFork) {
        return ENOENT;
    }
    // Here a fork's bytes are the file's own: the same open file reads them.
    forkFd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    return forkFd < 0 ? errno : 0;
}

namespace {

// Copies the named attributes with the given get and set calls.
template <typename Get, typename Set>
int copyNamedAttributes(const std::vector<std::string>& names, Get get, Set set)
{
    // 64 KiB is the largest attribute value Linux allows, so one buffer serves every name without
    // asking for sizes. The copy stops at the first failure, and attributes set before it stay on
    // the target.
    std::vector<char> value(65536);
    for (const std::string& name : names) {
        const ssize_t size = get(name.c_str(), value.data(), value.size());
        if (size < 0) {
            return errno;
        }
        if (set(name.c_str(), value.data(), size_t(size)) != 0) {
            return errno;
        }
    }
    return 0;
}

// Copies the attributes that grant access (POSIX ACLs, "security.*") with
// the given list, get and set calls: by path or by descriptor.
template <typename List, typename Get, typename Set>
int copyAccessAttributesWith(List list, Get get, Set set)
{
    char names[65536];
    const ssize_t listed = list(names, sizeof names);
    if (listed < 0) {
        // A source on a file system without extended attributes has nothing to carry over, which
        // counts as success.
        return errno == ENOTSUP ? 0 : errno;
    }
    std::vector<std::string> access;
    for (ssize_t start = 0; start < listed;) {
        std::string name(names + start);
        // The length plus one steps over the NUL that ends each name.
        start += ssize_t(name.size()) + 1;
        if (isAccessAttribute(name)) {
            access.push_back(std::move(name));
        }
    }
    return copyNamedAttributes(access, get, set);
}

}  // namespace

// Saves a second listing when the names are already known. The list has to match the source still:
// a name removed since then makes the copy fail with ENODATA.
int HFSFileLayer::copyAccessAttributesOfDescriptor(int from, int to, const std::vector<std::string>& accessNames)
{
    return copyNamedAttributes(
        accessNames, [&](const char* name, void* value, size_t size) { return ::fgetxattr(from, name, value, size); },
        [&](const char* name, const void* value, size_t size) { return ::fsetxattr(to, name, value, size, 0); });
}

int HFSFileLayer::copyAccessAttributesOfDescriptor(int from, int to)
{
    return copyAccessAttributesWith(
        [&](char* names, size_t size) { return ::flistxattr(from, names, size); },
        [&](const char* name, void* value, size_t size) { return ::fgetxattr(from, name, value, size); },
        [&](const char* name, const void* value, size_t size) { return ::fsetxattr(to, name, value, size, 0); });
}

int HFSFileLayer::createUnnamedFile(const std::string& folder, mode_t mode, int& fd)
{
    // O_EXCL is left out on purpose of use: with it, an O_TMPFILE file could not be given a name
    // later by linkDescriptor.
    fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
    return fd < 0 ? errno : 0;
}

int HFSFileLayer::linkDescriptor(int fd, const std::string& path)
{
    // An unnamed file has no path to link from. Its /proc entry is a link to the open file, and
    // AT_SYMLINK_FOLLOW makes linkat link that file rather than the entry itself.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}

// The path counterpart of openResourceForkOfDescriptor; here the opened descriptor itself becomes
// the fork's. A file just made through O_CREAT has size 0 and no marker, so it passes the empty
// check and is marked. On failure fd stays -1.
int HFSFileLayer::openResourceFork(const std::string& path, int flags, mode_t mode, int& fd)
{
    fd = -1;
    const bool writing = (flags & O_ACCMODE) != O_RDONLY;
    // Truncation is applied below, and only to a fork: never to a data fork.
    // Non-blocking, so that a FIFO in its place cannot stall the caller.
    const int descriptor = ::open(path.c_str(), (flags & ~O_TRUNC) | O_CLOEXEC | O_NONBLOCK, mode);
    if (descriptor < 0) {
        return errno;
    }
    struct stat st {};
    if (::fstat(descriptor, &st) != 0) {
        return closeKeepingErrno(descriptor, errno);
    }
    if (!S_ISREG(st.st_mode)) {
        return closeKeepingErrno(descriptor, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    }
    // Reading never creates a fork. Writing does, but only on an empty file, and the marker goes
    // on before the caller can write a byte.
    if (!descriptorHasForkMarker(descriptor)) {
        if (!writing) {
            return closeKeepingErrno(descriptor, ENOENT);
        }
        if (st.st_size != 0) {
            return closeKeepingErrno(descriptor, EEXIST);  // the data fork is not empty
        }
        if (::fsetxattr(descriptor, kForkMarkerName, "", 0, 0) != 0) {
            return closeKeepingErrno(descriptor, errno);
        }
    }
    if (writing && (flags & O_TRUNC) && ::ftruncate(descriptor, 0) != 0) {
        return closeKeepingErrno(descriptor, errno);
    }
    fd = descriptor;
    return 0;
}

int HFSFileLayer::removeResourceFork(const std::string& path)
{
    // Opened for writing because ftruncate needs it; a final symbolic link is refused, not
    // followed.
    const int descriptor = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (descriptor < 0) {
        return errno;
    }
    if (!descriptorHasForkMarker(descriptor)) {
        return closeKeepingErrno(descriptor, ENODATA);
    }
    // Empty the bytes first: a crash in between leaves an empty fork, never a
    // data fork that holds a fork's image.
    if (::ftruncate(descriptor, 0) != 0) {
        return closeKeepingErrno(descriptor, errno);
    }
    // The marker goes last, when the file is already empty, so what remains is a plain file with
    // an empty data fork.
    if (::fremovexattr(descriptor, kForkMarkerName) != 0) {
        return closeKeepingErrno(descriptor, errno);
    }
    return closeKeepingErrno(descriptor, 0);
}

int HFSFileLayer::openDataFork(const std::string& path, int flags, mode_t mode, int& fd)
{
    fd = -1;
    const bool writing = (flags & O_ACCMODE) != O_RDONLY;
    // O_TRUNC is held back until the marker has been checked. Passed to open, it would wipe the
    // fork of a forked file before the EBUSY answer.
    const int descriptor = ::open(path.c_str(), (flags & ~O_TRUNC) | O_CLOEXEC, mode);
    if (descriptor < 0) {
        return errno;
    }
    // The bytes behind this descriptor belong to the fork, so it cannot be returned as the data
    // fork. Readers get an empty in-memory file instead, whose fstat shows that file's identity
    // and not the original's.
    if (descriptorHasForkMarker(descriptor)) {
        ::close(descriptor);
        if (writing) {
            return EBUSY;
        }
        // A forked file's data fork is empty.
        fd = ::memfd_create("cramble-empty-data-fork", MFD_CLOEXEC);
        return fd < 0 ? errno : 0;
    }
    if (writing && (flags & O_TRUNC) && ::ftruncate(descriptor, 0) != 0) {
        return closeKeepingErrno(descriptor, errno);
    }
    fd = descriptor;
    return 0;
}

int HFSFileLayer::openLocked(const std::string& path, int flags, mode_t mode, int& fd)
{
    fd = -1;
    const int descriptor = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    if (descriptor < 0) {
        return errno;
    }
    // The kind of record lock follows from the access mode. If either lock is refused, the
    // descriptor is closed and fd stays -1.
    if (const int error = lockDescriptor(descriptor, (flags & O_ACCMODE) != O_RDONLY); error != 0) {
        return closeKeepingErrno(descriptor, error);
    }
    fd = descriptor;
    return 0;
}

// Takes the flock lock first, then checks record locks. A conflict in either gives EWOULDBLOCK
// without waiting. The locks belong to the open file description, so duplicates of fd share them.
int HFSFileLayer::lockDescriptor(int fd, bool forWriting)
{
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        return errno == EWOULDBLOCK ? EWOULDBLOCK : errno;
    }
    // Record locks are separate from flock locks on Linux. A writable
    // descriptor takes an open-file-description write lock over the whole
    // file, held until it is closed; a read-only one can only ask whether
    // another process holds a conflicting lock.
    struct flock record {};
    // The zeroed fields matter: start 0 with length 0 covers the file to its end however far it
    // grows, and the open-file-description commands require a pid of 0.
    record.l_type = F_WRLCK;
    record.l_whence = SEEK_SET;
    int error = 0;
    if (forWriting) {
        if (::fcntl(fd, F_OFD_SETLK, &record) != 0) {
            // A conflict may be reported as EACCES or EAGAIN; on Linux EAGAIN equals EWOULDBLOCK,
            // so callers see one value for both.
            error = errno == EACCES ? EWOULDBLOCK : errno;
        }
    } else if (::fcntl(fd, F_OFD_GETLK, &record) != 0) {
        error = errno;
    } else if (record.l_type != F_UNLCK) {
        error = EWOULDBLOCK;
    }
    // Undoes the flock taken above, so a failed call does not leave the file half locked.
    if (error != 0) {
        ::flock(fd, LOCK_UN);
    }
    return error;
}

int HFSFileLayer::renamePath(const std::string& from, const std::string& to)
{
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int HFSFileLayer::linkPath(const std::string& from, const std::string& to)
{
    return ::link(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int HFSFileLayer::exchangePaths(const std::string& a, const std::string& b)
{
    // RENAME_EXCHANGE swaps the names atomically: no moment exists at which either name is
    // missing.
    return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0 ? 0 : errno;
}

int HFSFileLayer::copyAccessAttributes(const std::string& from, const std::string& to)
{
    return copyAccessAttributesWith(
        [&](char* names, size_t size) { return ::llistxattr(from.c_str(), names, size); },
        [&](const char* name, void* value, size_t size) { return ::lgetxattr(from.c_str(), name, value, size); },
        [&](const char* name, const void* value, size_t size) {
            return ::lsetxattr(to.c_str(), name, value, size, 0);
        });
}

int HFSFileLayer::removePath(const std::string& path) { return ::unlink(path.c_str()) == 0 ? 0 : errno; }

int HFSFileLayer::syncDescriptor(int fd) { return ::fsync(fd) == 0 ? 0 : errno; }

// Syncs the folder that holds the name, which is what makes a creation, rename or removal last
// through a crash. "/a/b" syncs "/a", "/b" syncs "/", and a bare "b" syncs the working directory.
int HFSFileLayer::syncDirectoryOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int descriptor = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) {
        return errno;
    }
    const int error = ::fsync(descriptor) == 0 ? 0 : errno;
    return closeKeepingErrno(descriptor, error);
}

int HFSFileLayer::syncFileSystemOf(int fd) { return ::syncfs(fd) == 0 ? 0 : errno; }

// This layer has no exchange of contents: the query is false for every path, and the exchange
// below answers ENOTSUP without touching either file.
bool HFSFileLayer::canExchangeContents(const std::string&) { return false; }

int HFSFileLayer::exchangeContents(const std::string&, const std::string&) { return ENOTSUP; }

int HFSFileLayer::volumeOf(const std::string& path, dev_t& device)
{
    struct stat st {};
    // lstat gives the volume of a final symbolic link itself, not that of its target.
    if (::lstat(path.c_str(), &st) != 0) {
        return errno;
    }
    device = st.st_dev;
    return 0;
}

int HFSFileLayer::mountIdOf(const std::string& path, uint64_t& mountId, bool follow)
{
    dev_t device = 0;
    return mountIdOf(path, mountId, device, follow);
}

// Asks statx first, and falls back to matching the path against the mount table when the kernel
// gives no mount id. The device comes from statx in both cases, so it is set even if the fallback
// then fails.
int HFSFileLayer::mountIdOf(const std::string& path, uint64_t& mountId, dev_t& device, bool follow)
{
    mountId = 0;
    device = 0;
    struct statx sx {};
    const int flags = follow ? 0 : AT_SYMLINK_NOFOLLOW;
    if (::statx(AT_FDCWD, path.c_str(), flags, STATX_MNT_ID, &sx) != 0) {
        return errno;
    }
    device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    // The kernel sets this bit only if it filled in the mount id; a successful call alone does not
    // prove it.
    if (sx.stx_mask & STATX_MNT_ID) {
        mountId = sx.stx_mnt_id;
        return 0;
    }
    // An older kernel: the mount whose point is the longest that encloses
    // the resolved path (a final link itself lies in its folder's mount).
    std::string resolved;
    // Only the folder is resolved, and the last component is appended unchanged: for "/a/link"
    // this is the real path of "/a" plus "/link", so the link is not replaced by its target.
    if (!follow) {
        const size_t slash = path.rfind('/');
        const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
        char buffer[PATH_MAX];
        if (!::realpath(folder.c_str(), buffer)) {
            return errno;
        }
        resolved = std::string(buffer) + (slash == std::string::npos ? "/" + path : path.substr(slash));
    } else {
        char buffer[PATH_MAX];
        if (!::realpath(path.c_str(), buffer)) {
            return errno;
        }
        resolved = buffer;
    }
    const MountEntry* best = nullptr;
    // Must stay alive until the id has been read, because best points into it.
    const auto mounts = MountTable::read();
    for (const auto& entry : mounts) {
        // The slash test keeps a mount at "/mnt/a" from claiming "/mnt/ab/f": the first six
        // characters match, but the next is "b" and not "/". The root needs its own case, since
        // its point already ends in the slash.
        const bool encloses = entry.point == "/" || resolved == entry.point ||
                              (resolved.compare(0, entry.point.size(), entry.point) == 0 &&
                               resolved.size() > entry.point.size() && resolved[entry.point.size()] == '/');
        // Later lines are mounts made later: one over the other wins.
        if (encloses && (!best || entry.point.size() >= best->point.size())) {
            best = &entry;
        }
    }
    if (!best) {
        return ENOENT;
    }
    mountId = best->id;
    return 0;
}

// Follows links, so the answer is for the target. The lookup gets both the resolved path and the
// device; an empty result from it becomes ENOENT.
int HFSFileLayer::mountPointOf(const std::string& path, std::string& mountPoint)
{
    mountPoint.clear();
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return errno;
    }
    char resolved[PATH_MAX];
    if (!::realpath(path.c_str(), resolved)) {
        return errno;
    }
    mountPoint = MountTable::mountPointOf(resolved, st.st_dev);
    return mountPoint.empty() ? ENOENT : 0;
}
