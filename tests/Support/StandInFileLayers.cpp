/*
 * Stands in for volumes with abilities or failures that the local disk may not show. One layer
 * swaps two files' contents by reading both into memory and rewriting each in place. The layer on
 * top of it puts a counter, an optional hook and an optional injected errno in front of the file
 * operations. Nearly every override there has the same path: it asks check() first, returns a
 * nonzero answer at once without touching the file, and otherwise hands its arguments on to the
 * base class. Counters, faults and hooks share one mutex, so tests may set them while other
 * threads use the layer.
 */
#include "StandInFileLayers.h"

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

namespace {

// Everything that has to change places in an exchange, held in memory because each file is
// truncated before it receives the other's contents.
struct RawContents {
    std::vector<uint8_t> bytes;
    std::vector<std::pair<std::string, std::vector<uint8_t>>> attributes;  // raw "user." names
};

// Appends to out, so it expects an empty one. Returns 0 or an errno; a symbolic link as the last
// path component is refused, not followed.
int readRaw(const std::string& path, RawContents& out)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    uint8_t buffer[65536];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
        if (n < 0) {
            // Saved first, because close may overwrite errno.
            const int error = errno;
            ::close(fd);
            return error;
        }
        out.bytes.insert(out.bytes.end(), buffer, buffer + n);
    }
    char names[65536];
    // The names arrive packed, each ended by a zero byte. For "user.a" and "user.bc" the list is
    // 15 bytes long and start goes 0, 7, 15. A result of -1 never enters the loop, so the file
    // counts as having no attributes.
    const ssize_t listed = ::flistxattr(fd, names, sizeof names);
    for (ssize_t start = 0; start < listed;) {
        std::string name(names + start);
        start += ssize_t(name.size()) + 1;
        // Attributes of other namespaces, such as "security.", belong to the system and stay with
        // their file.
        if (name.rfind("user.", 0) != 0) {
            continue;
        }
        // 64 KiB is the largest value Linux allows for an attribute, so one call is enough and the
        // buffer is then cut to the size returned.
        std::vector<uint8_t> value(65536);
        const ssize_t size = ::fgetxattr(fd, name.c_str(), value.data(), value.size());
        value.resize(size < 0 ? 0 : size_t(size));
        out.attributes.emplace_back(name, std::move(value));
    }
    ::close(fd);
    return 0;
}

// Overwrites an existing file without replacing it, so device and inode stay the same. The
// argument previous holds what the file contained before, and tells which attributes have to go.
int writeRaw(const std::string& path, const RawContents& from, const RawContents& previous)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    int error = 0;
    // A short write counts as a failure too. Empty contents pass, since 0 bytes written equals 0
    // bytes asked for.
    if (::write(fd, from.bytes.data(), from.bytes.size()) != ssize_t(from.bytes.size())) {
        error = EIO;
    }
    // Removal comes before setting: names that only the old contents had would otherwise linger,
    // and names in both sets would be lost if the order were reversed.
    for (const auto& [name, value] : previous.attributes) {
        ::fremovexattr(fd, name.c_str());
    }
    for (const auto& [name, value] : from.attributes) {
        // Flags of 0 create the attribute or replace it. After a failure the remaining attributes
        // are still written, and the last error is the one returned.
        if (::fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) != 0) {
            error = errno;
        }
    }
    ::close(fd);
    return error;
}

}  // namespace

// While the exchange is switched on the answer is yes for every path, without looking at it;
// switched off, the base class decides.
bool ExchangingFileLayer::canExchangeContents(const std::string& path)
{
    return exchangeSupported_ ? true : HFSFileLayer::canExchangeContents(path);
}

// Returns 0 or an errno. The work goes through raw system calls, not through the layer's own
// operations, so whatever is stored in "user." attributes moves along uninterpreted.
int ExchangingFileLayer::exchangeContents(const std::string& a, const std::string& b)
{
    if (!exchangeSupported_) {
        return HFSFileLayer::exchangeContents(a, b);
    }
    struct stat sa {}, sb {};
    if (::lstat(a.c_str(), &sa) != 0 || ::lstat(b.c_str(), &sb) != 0) {
        return errno;
    }
    // Two volumes cannot exchange contents; the answer is the errno that rename gives across
    // devices.
    if (sa.st_dev != sb.st_dev) {
        return EXDEV;
    }
    // Both files are read completely before either is written, because the first writeRaw
    // truncates a, whose bytes are still needed for b. A read error therefore leaves both files
    // unchanged.
    RawContents first, second;
    if (int error = readRaw(a, first); error != 0) {
        return error;
    }
    if (int error = readRaw(b, second); error != 0) {
        return error;
    }
    if (int error = writeRaw(a, second, first); error != 0) {
        return error;
    }
    return writeRaw(b, first, second);
}

// Keeps one fault for each operation, so a second call replaces the first. The call counter is not
// reset: skip is measured from construction or the last clear(), not from this call.
void FaultyFileLayer::fail(Operation operation, int error, int skip, std::string attributeName)
{
    std::lock_guard lock(mutex_);
    faults_[operation] = Fault{error, skip, std::move(attributeName)};
}

// Also restarts the counters that skip is compared with. The switches for exchanging and for
// unnamed files keep their settings.
void FaultyFileLayer::clear()
{
    std::lock_guard lock(mutex_);
    faults_.clear();
    calls_.clear();
    hooks_.clear();
}

// Counts attempts, including those that were made to fail. An operation not called yet gives 0.
int FaultyFileLayer::callsOf(Operation operation)
{
    std::lock_guard lock(mutex_);
    return calls_[operation];
}

// Replaces an earlier hook of the operation; an empty function turns it off.
void FaultyFileLayer::setHook(Operation operation, std::function<void()> hook)
{
    std::lock_guard lock(mutex_);
    hooks_[operation] = std::move(hook);
}

// Counts the call, runs the hook and returns the errno to inject, or 0 to go on. With skip 2, the
// calls numbered 0 and 1 pass and number 2, the third, is the first to fail.
int FaultyFileLayer::check(Operation operation, const std::string& attributeName)
{
    std::function<void()> hook;
    int error = 0;
    {
        std::lock_guard lock(mutex_);
        // Counted whatever the attribute name, so with a name filter the skipped calls include
        // those for other attributes.
        const int call = calls_[operation]++;
        if (auto found = hooks_.find(operation); found != hooks_.end()) {
            hook = found->second;
        }
        if (auto found = faults_.find(operation); found != faults_.end()) {
            const Fault& fault = found->second;
            const bool nameMatches = fault.attributeName.empty() || fault.attributeName == attributeName;
            if (nameMatches && call >= fault.skip) {
                error = fault.error;
            }
        }
    }
    // Runs after the lock is released, so that a hook may itself call fail(), clear() or file
    // operations without deadlock. The error is already chosen by then; a fault set by the hook
    // applies from the next call on.
    if (hook) {
        hook();
    }
    return error;
}

int FaultyFileLayer::status(const std::string& path, Status& out, bool follow)
{
    if (int error = check(Operation::Status)) {
        return error;
    }
    return HFSFileLayer::status(path, out, follow);
}

// The name goes to check() so that a fault can be limited to one attribute. An injected error
// leaves value as it was.
int FaultyFileLayer::getAttribute(const std::string& path, const std::string& name, std::vector<uint8_t>* value,
                                  bool follow)
{
    if (int error = check(Operation::GetAttribute, name)) {
        return error;
    }
    return HFSFileLayer::getAttribute(path, name, value, follow);
}

int FaultyFileLayer::setAttribute(const std::string& path, const std::string& name, const void* data, size_t size,
                                  bool follow)
{
    if (int error = check(Operation::SetAttribute, name)) {
        return error;
    }
    return HFSFileLayer::setAttribute(path, name, data, size, follow);
}

int FaultyFileLayer::removeAttribute(const std::string& path, const std::string& name, bool follow)
{
    if (int error = check(Operation::RemoveAttribute, name)) {
        return error;
    }
    return HFSFileLayer::removeAttribute(path, name, follow);
}

int FaultyFileLayer::listAttributes(const std::string& path, std::vector<std::string>& names, bool follow)
{
    if (int error = check(Operation::ListAttributes)) {
        // A failed listing leaves no old names behind for a caller to mistake for results.
        names.clear();
        return error;
    }
    return HFSFileLayer::listAttributes(path, names, follow);
}

int FaultyFileLayer::setFlags(const std::string& path, uint32_t flags)
{
    if (int error = check(Operation::SetFlags)) {
        return error;
    }
    return HFSFileLayer::setFlags(path, flags);
}

int FaultyFileLayer::openResourceFork(const std::string& path, int flags, mode_t mode, int& fd)
{
    if (int error = check(Operation::OpenResourceFork)) {
        // With an injected error no descriptor was opened, and -1 keeps the caller from using or
        // closing an old one. The other opening operations do the same.
        fd = -1;
        return error;
    }
    return HFSFileLayer::openResourceFork(path, flags, mode, fd);
}

int FaultyFileLayer::removeResourceFork(const std::string& path)
{
    if (int error = check(Operation::RemoveResourceFork)) {
        return error;
    }
    return HFSFileLayer::removeResourceFork(path);
}

int FaultyFileLayer::openDataFork(const std::string& path, int flags, mode_t mode, int& fd)
{
    if (int error = check(Operation::OpenDataFork)) {
        fd = -1;
        return error;
    }
    return HFSFileLayer::openDataFork(path, flags, mode, fd);
}

int FaultyFileLayer::openLocked(const std::string& path, int flags, mode_t mode, int& fd)
{
    if (int error = check(Operation::OpenLocked)) {
        fd = -1;
        return error;
    }
    return HFSFileLayer::openLocked(path, flags, mode, fd);
}

int FaultyFileLayer::renamePath(const std::string& from, const std::string& to)
{
    if (int error = check(Operation::Rename)) {
        return error;
    }
    return HFSFileLayer::renamePath(from, to);
}

int FaultyFileLayer::exchangePaths(const std::string& a, const std::string& b)
{
    // Asked before the support switch, so an unsupported exchange still counts as a Rename and an
    // injected errno takes precedence over EINVAL.
    if (int error = check(Operation::Rename)) {
        return error;
    }
    if (!exchangeNamesSupported_) {
        return EINVAL;
    }
    return HFSFileLayer::exchangePaths(a, b);
}

int FaultyFileLayer::removePath(const std::string& path)
{
    if (int error = check(Operation::Remove)) {
        return error;
    }
    return HFSFileLayer::removePath(path);
}

int FaultyFileLayer::syncDescriptor(int fd)
{
    if (int error = check(Operation::Sync)) {
        return error;
    }
    return HFSFileLayer::syncDescriptor(fd);
}

int FaultyFileLayer::syncFileSystemOf(int fd)
{
    if (int error = check(Operation::SyncFileSystem)) {
        return error;
    }
    return HFSFileLayer::syncFileSystemOf(fd);
}

int FaultyFileLayer::syncDirectoryOf(const std::string& path)
{
    if (int error = check(Operation::SyncFolder)) {
        return error;
    }
    return HFSFileLayer::syncDirectoryOf(path);
}

// Passing check() is not enough for success: the exchanging layer still looks at its own switch,
// which this class turns off when constructed.
int FaultyFileLayer::exchangeContents(const std::string& a, const std::string& b)
{
    if (int error = check(Operation::Exchange)) {
        return error;
    }
    return ExchangingFileLayer::exchangeContents(a, b);
}

// Shares counter and fault with the path form. With skip 1, one read by path followed by one read
// by descriptor already reaches the fault.
int FaultyFileLayer::getAttributeOfDescriptor(int fd, const std::string& name, std::vector<uint8_t>* value)
{
    if (int error = check(Operation::GetAttribute, name)) {
        return error;
    }
    return HFSFileLayer::getAttributeOfDescriptor(fd, name, value);
}

int FaultyFileLayer::setAttributeOfDescriptor(int fd, const std::string& name, const void* data, size_t size)
{
    if (int error = check(Operation::SetAttribute, name)) {
        return error;
    }
    return HFSFileLayer::setAttributeOfDescriptor(fd, name, data, size);
}

int FaultyFileLayer::removeAttributeOfDescriptor(int fd, const std::string& name)
{
    if (int error = check(Operation::RemoveAttribute, name)) {
        return error;
    }
    return HFSFileLayer::removeAttributeOfDescriptor(fd, name);
}

int FaultyFileLayer::listAttributesOfDescriptor(int fd, std::vector<std::string>& names)
{
    if (int error = check(Operation::ListAttributes)) {
        names.clear();
        return error;
    }
    return HFSFileLayer::listAttributesOfDescriptor(fd, names);
}

int FaultyFileLayer::listAttributesOfDescriptor(int fd, std::vector<std::string>& names,
                                                std::vector<std::string>& accessNames)
{
    if (int error = check(Operation::ListAttributes)) {
        names.clear();
        accessNames.clear();
        return error;
    }
    return HFSFileLayer::listAttributesOfDescriptor(fd, names, accessNames);
}

int FaultyFileLayer::lockDescriptor(int fd, bool forWriting)
{
    if (int error = check(Operation::OpenLocked)) {
        return error;
    }
    return HFSFileLayer::lockDescriptor(fd, forWriting);
}

int FaultyFileLayer::setFlagsOfDescriptor(int fd, uint32_t flags)
{
    if (int error = check(Operation::SetFlags)) {
        return error;
    }
    return HFSFileLayer::setFlagsOfDescriptor(fd, flags);
}

int FaultyFileLayer::openResourceForkOfDescriptor(int fd, int flags, int& forkFd)
{
    if (int error = check(Operation::OpenResourceFork)) {
        forkFd = -1;
        return error;
    }
    return HFSFileLayer::openResourceForkOfDescriptor(fd, flags, forkFd);
}

int FaultyFileLayer::resourceForkToReadOfDescriptor(int fd, const Status& status, int& forkFd)
{
    if (int error = check(Operation::OpenResourceFork)) {
        forkFd = -1;
        return error;
    }
    return HFSFileLayer::resourceForkToReadOfDescriptor(fd, status, forkFd);
}

int FaultyFileLayer::createUnnamedFile(const std::string& folder, mode_t mode, int& fd)
{
    if (int error = check(Operation::CreateUnnamed)) {
        fd = -1;
        return error;
    }
    // Answers as a file system without O_TMPFILE does, so callers can be led onto their other way
    // of creating a file.
    if (!unnamedFilesSupported_) {
        fd = -1;
        return EOPNOTSUPP;
    }
    return HFSFileLayer::createUnnamedFile(folder, mode, fd);
}

int FaultyFileLayer::linkDescriptor(int fd, const std::string& path)
{
    if (int error = check(Operation::Link)) {
        return error;
    }
    return HFSFileLayer::linkDescriptor(fd, path);
}

int FaultyFileLayer::linkPath(const std::string& from, const std::string& to)
{
    if (int error = check(Operation::Link)) {
        return error;
    }
    return HFSFileLayer::linkPath(from, to);
}
