/*
 * Creates, names, locks and cleans up temporary and replacement files, and carries extended
 * attributes, owner, mode and times from one file to another. A replacement's name comes from a
 * hash of the path, so a later run can find what an earlier one left. createReplacement() prefers
 * a file without a name, which nameReplacement() links in afterwards. A lock marks a replacement
 * as in use, and removeIfAbandoned() must get that lock before it unlinks anything. The private
 * folder last found good is shared between threads under a mutex.
 */
#include "BVFileManager.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "BVVolume.h"
#include "HFSFileLayer.h"
#include "RuntimeFolder.h"
#include "SystemLog.h"
#include "TWXattrMetadataStore.h"

namespace {

std::string temporaryFolder()
{
    const char* folder = std::getenv("TMPDIR");
    // A TMPDIR that is set but empty counts as unset; otherwise the names built from it would
    // start at the root folder.
    return folder && *folder ? folder : "/tmp";
}

std::string lowercase(std::string text)
{
    // Taking unsigned char matters: std::tolower is undefined for negative values, which the bytes
    // of non-ASCII names can be where char is signed.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

void setErrno(CRError* error, int code, const std::string& path)
{
    CRError::set(error, "NSPOSIXErrorDomain", code, path + ": " + std::strerror(code));
}

}  // namespace

std::string BVFileManager::createTemporaryFile(int* fd)
{
    std::string pattern = temporaryFolder() + "/BVT-tmp.XXXXXX";
    // mkostemp replaces the six X's inside pattern, so from here on pattern holds the real name.
    const int descriptor = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd) {
        *fd = descriptor;
    }
    if (descriptor < 0) {
        return {};
    }
    if (!fd) {
        ::close(descriptor);
    }
    return pattern;
}

int BVFileManager::createUnnamedTemporaryFile(int& fd)
{
    int error = HFSFileLayer::current().createUnnamedFile(temporaryFolder(), 0600, fd);
    // These three errors are taken to mean that unnamed files are not supported here. Others, such
    // as a full disk, are returned at once, since a named file would not help.
    if (error == 0 || (error != EOPNOTSUPP && error != EISDIR && error != EINVAL)) {
        return error;
    }
    // No unnamed files here: a name only for the instant between its
    // creation and its removal.
    const std::string name = createTemporaryFile(&fd);
    if (name.empty()) {
        return errno ? errno : EIO;
    }
    ::unlink(name.c_str());
    return 0;
}

uint32_t BVFileManager::stablePathHash(const std::string& path)
{
    // FNV-1a: stable across runs, so a crash's leftover can be found again.
    uint32_t hash = 2166136261u;
    for (unsigned char c : path) {
        // The product wraps modulo 2^32, as unsigned arithmetic guarantees. Leftovers are found by
        // this value, so a change to the formula would leave older ones under names nobody
        // computes again.
        hash = (hash ^ c) * 16777619u;
    }
    return hash;
}

namespace {

// The private folder as last found good, so that each replacement's name
// costs one look at the folder, not its whole making and checking.
struct PrivateFolder {
    std::string temporary;  // the temporary folder it lies in
    uid_t user = 0;
    std::string path;
    dev_t device = 0;
    ino_t inode = 0;
    // Its mount, when it could be told.
    bool mountKnown = false;
    // Meaningful only while mountKnown is true.
    uint64_t mountId = 0;
};

// Guards privateFolderFound. It is held for the lookup and for the store but not while the folder
// is made, so two threads may both do the search, and the later store wins.
std::mutex privateFolderLock;
PrivateFolder privateFolderFound;

// Found good earlier, and still the very folder found then, ours and
// closed to others: nobody else can have replaced it.
bool stillPrivate(const PrivateFolder& found, const std::string& temporary, uid_t user)
{
    // A changed TMPDIR or effective user makes the remembered folder useless, so the search starts
    // again.
    if (found.path.empty() || found.temporary != temporary || found.user != user) {
        return false;
    }
    struct stat st {};
    // lstat keeps a symbolic link from passing as the folder. Mode 0700 passes, as 0700 & 077 is
    // 0, while 0750 leaves 050 and fails. Device and inode tell the remembered folder from another
    // one made later under the same path.
    return ::lstat(found.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == user &&
           (st.st_mode & 077) == 0 && st.st_dev == found.device && st.st_ino == found.inode;
}

// Answers the remembered folder if it still passes stillPrivate(), else makes and checks one. On
// failure the path of the result is empty and nothing is stored, so the next call tries again.
PrivateFolder findPrivateFolder(const std::string& temporary, uid_t user)
{
    PrivateFolder found;
    found.temporary = temporary;
    found.user = user;
    {
        std::lock_guard lock(privateFolderLock);
        if (stillPrivate(privateFolderFound, temporary, user)) {
            return privateFolderFound;
        }
    }
    // With the test below, mode 1777 passes because it is sticky, 0755 passes because others
    // cannot write, and 0777 is refused.
    struct stat st {};
    // In a folder that others may write but that is not sticky, another user
    // could rename our folder away and put theirs in its place.
    if (::stat(temporary.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        ((st.st_mode & 022) != 0 && (st.st_mode & S_ISVTX) == 0)) {
        return found;
    }
    const std::string folder = temporary + "/crambler-" + std::to_string(user);
    if (!RuntimeFolder::makePrivateFolder(folder) || ::lstat(folder.c_str(), &st) != 0) {
        // exchange() answers false only to the first caller, so the message is logged once per
        // process even when several threads fail together.
        static std::atomic<bool> told{false};
        if (!told.exchange(true)) {
            CRLog("**** %s is not a private folder of this user: replacement files are made beside each file instead",
                  folder.c_str());
        }
        return found;
    }
    found.path = folder;
    found.device = st.st_dev;
    found.inode = st.st_ino;
    dev_t mountDevice = 0;
    // The mount counts as known only if the device reported with it matches the one lstat gave.
    // Otherwise replacements of existing files go beside them.
    found.mountKnown = HFSFileLayer::current().mountIdOf(folder, found.mountId, mountDevice, true) == 0 &&
                       mountDevice == st.st_dev;
    std::lock_guard lock(privateFolderLock);
    privateFolderFound = found;
    return found;
}

}  // namespace

std::string BVFileManager::privateTemporaryFolder()
{
    return findPrivateFolder(temporaryFolder(), ::geteuid()).path;
}

std::string BVFileManager::formerSharedReplacementName(const std::string& path)
{
    return temporaryFolder() + "/BVT-tmp-" + std::to_string(stablePathHash(path));
}

// For "/data/a.txt" with hash 123 and user 1000, this gives
// "<temporary>/crambler-1000/BVT-tmp-123" when file and folder share a mount, and
// "/data/a.txt.BVT-tmp-123" when they do not.
std::string BVFileManager::getTemporaryFileNameBasedOnExistingPath(const std::string& path)
{
    const PrivateFolder folder = findPrivateFolder(temporaryFolder(), ::geteuid());
    const std::string name = "BVT-tmp-" + std::to_string(stablePathHash(path));
    if (folder.path.empty()) {
        return path + "." + name;
    }
    // One look at the file tells whether it is there and on which device
    // and mount.
    uint64_t fileMount = 0;
    dev_t fileDevice = 0;
    const int error = HFSFileLayer::current().mountIdOf(path, fileMount, fileDevice);
    if (error == ENOENT || error == ENOTDIR) {
        return folder.path + "/" + name;  // nothing there (yet)
    }
    // Any doubt, including an error in looking at the file, leads to the name in the file's own
    // folder, where the final rename needs no other mount.
    if (error != 0 || fileDevice != folder.device || !folder.mountKnown || fileMount != folder.mountId) {
        return path + "." + name;
    }
    return folder.path + "/" + name;
}

std::string BVFileManager::folderOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    // The root is handled apart because substr(0, 0) would answer an empty string for "/a.txt".
    // "/x/a.txt" gives "/x".
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// isReplacementName() strips this same suffix, so the two must change together.
std::string BVFileManager::displacedNameFor(const std::string& replacementName) { return replacementName + "-former"; }

// "/x/a.BVT-tmp-42-former" is cut to "a.BVT-tmp-42-former", then to "a.BVT-tmp-42"; the marker
// follows a dot and only digits come after it, so the answer is true. "myBVT-tmp-42" fails because
// a letter precedes the marker, and "BVT-tmp-" because no digits follow.
bool BVFileManager::isReplacementName(const std::string& path)
{
    const size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::string former = "-former";
    if (name.size() > former.size() && name.compare(name.size() - former.size(), former.size(), former) == 0) {
        name.resize(name.size() - former.size());
    }
    const std::string marker = "BVT-tmp-";
    // The last marker decides, so a name that holds the marker twice is judged by its ending.
    const size_t at = name.rfind(marker);
    if (at == std::string::npos || (at != 0 && name[at - 1] != '.') || name.size() == at + marker.size()) {
        return false;
    }
    return name.find_first_not_of("0123456789", at + marker.size()) == std::string::npos;
}

int BVFileManager::createReplacement(const std::string& replacementName, mode_t mode, int& fd, bool& named)
{
    struct stat status {};
    return createReplacement(replacementName, mode, fd, named, status);
}

int BVFileManager::createReplacement(const std::string& replacementName, mode_t mode, int& fd, bool& named,
                                     struct stat& status)
{
    // The unnamed file is made in the folder of its future name, because a hard link cannot cross
    // file systems.
    const std::string folder = folderOf(replacementName);
    named = false;
    int error = HFSFileLayer::current().createUnnamedFile(folder, mode, fd);
    if (error == 0) {
        // Locked like a named one, so that once named a sweep leaves it be.
        ::flock(fd, LOCK_EX | LOCK_NB);
    } else if (error != EOPNOTSUPP && error != EISDIR && error != EINVAL) {
        return error;
    } else {
        named = true;
        if ((error = createReplacementFile(replacementName, mode, fd)) != 0) {
            return error;
        }
    }
    if (::fstat(fd, &status) != 0) {
        error = errno;
        ::close(fd);
        // The number may soon belong to another file, so the caller must not be left holding it.
        fd = -1;
        return error;
    }
    // Past the umask, as a named one gets it.
    if (!named && (status.st_mode & 07777) != mode && ::fchmod(fd, mode) == 0) {
        // Keeps the caller's status in step with the fchmod: asked for 0664 under umask 022,
        // 0100644 becomes 0100664, with the file type bits untouched. If fchmod fails, status goes
        // on showing the mode the file really has.
        status.st_mode = (status.st_mode & ~mode_t(07777)) | mode;
    }
    return 0;
}

int BVFileManager::nameReplacement(int fd, const std::string& replacementName)
{
    HFSFileLayer& files = HFSFileLayer::current();
    int error = files.linkDescriptor(fd, replacementName);
    // Only one retry is made. If the name is in use, or taken again in between, the caller gets
    // EEXIST.
    if (error == EEXIST && removeIfAbandoned(replacementName)) {
        error = files.linkDescriptor(fd, replacementName);
    }
    return error;
}

// Links the file under the first free number from 1 to 999, then removes the old name, so the
// contents have a name at every moment. If "a.txt.crambler-kept-1" exists, the file becomes
// "a.txt.crambler-kept-2". Any error but EEXIST ends the search and leaves the file where it was.
std::string BVFileManager::keepBesideFile(const std::string& from, const std::string& userFile, const char* why)
{
    HFSFileLayer& files = HFSFileLayer::current();
    for (int n = 1; n < 1000; ++n) {
        const std::string kept = userFile + ".crambler-kept-" + std::to_string(n);
        const int error = files.linkPath(from, kept);
        if (error == EEXIST) {
            continue;
        }
        if (error != 0) {
            break;
        }
        files.removePath(from);
        CRLog("**** %s: %s is kept as %s", why, from.c_str(), kept.c_str());
        return kept;
    }
    CRLog("**** %s: it stays at %s", why, from.c_str());
    return {};
}

bool BVFileManager::isOwnStaleReplacement(const std::string& path)
{
    struct stat st {};
    // lstat keeps a symbolic link from being judged by its target. A link count above 1 means that
    // the contents also have another name, so the file is not treated as a mere leftover.
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == ::getuid();
}

bool BVFileManager::removeIfAbandoned(const std::string& path)
{
    if (!isOwnStaleReplacement(path)) {
        return false;
    }
    // A live builder, save or expansion holds its files locked.
    HFSFileLayer& files = HFSFileLayer::current();
    int fd = -1;
    // O_NONBLOCK keeps the open from hanging if a FIFO has taken the name since the check above. A
    // failure to open or lock leaves the file in place.
    if (files.openLocked(path, O_RDONLY | O_NONBLOCK, 0, fd) != 0) {
        return false;
    }
    // The name goes while the lock is still held; closing first would let another process lock the
    // file and start using it just before it vanished.
    const bool removed = files.removePath(path) == 0;
    ::close(fd);
    return removed;
}

int BVFileManager::createReplacementFile(const std::string& path, mode_t mode, int& fd, bool removeStale)
{
    HFSFileLayer& files = HFSFileLayer::current();
    // O_EXCL makes the open fail with EEXIST on whatever already has the name, a symbolic link
    // included, so existing contents are never written over.
    const int flags = O_WRONLY | O_NONBLOCK | O_CREAT | O_EXCL;
    int error = files.openLocked(path, flags, mode, fd);
    // removeStale is tested before removeIfAbandoned(), so passing false leaves the existing file
    // untouched. After a removal the open is tried once more, and its error is final.
    if (error == EEXIST && removeStale && removeIfAbandoned(path)) {
        error = files.openLocked(path, flags, mode, fd);
    }
    return error;
}

int BVFileManager::removeAbandonedTemporaryFiles()
{
    int removed = 0;
    // Only these two folders are swept; replacements made beside a user's file are not looked for
    // here. The private folder's path is empty when none can be had.
    for (const std::string& folder : {temporaryFolder(), privateTemporaryFolder()}) {
        if (!folder.empty()) {
            removed += removeAbandonedFilesIn(folder);
        }
    }
    return removed;
}

int BVFileManager::removeAbandonedFilesIn(const std::string& folder)
{
    DIR* directory = ::opendir(folder.c_str());
    if (!directory) {
        return 0;
    }
    // Accepts "BVT-tmp." followed by exactly six characters, as mkostemp fills them in, or
    // "BVT-tmp-" followed by digits alone. A displaced file such as "BVT-tmp-42-former" fails the
    // digit test and is left alone.
    auto isOurName = [](const std::string& name) {
        const std::string image = "BVT-tmp.", replacement = "BVT-tmp-";
        if (name.size() == image.size() + 6 && name.compare(0, image.size(), image) == 0) {
            return true;
        }
        return name.size() > replacement.size() && name.compare(0, replacement.size(), replacement) == 0 &&
               name.find_first_not_of("0123456789", replacement.size()) == std::string::npos;
    };
    int removed = 0;
    while (dirent* entry = ::readdir(directory)) {
        // The name alone is not enough: removeIfAbandoned() still checks type, owner, links and
        // lock. Its refusals are skipped without being counted.
        if (isOurName(entry->d_name) && removeIfAbandoned(folder + "/" + entry->d_name)) {
            ++removed;
        }
    }
    ::closedir(directory);
    return removed;
}

// Names are matched against skipping without regard to case. A failed attribute does not stop the
// rest from being copied; it only turns the answer to false.
bool BVFileManager::copyExtendedAttributesFrom(const std::string& source, const std::string& destination,
                                               const std::vector<std::string>& skipping)
{
    std::vector<std::string> skip;
    for (const auto& name : skipping) {
        skip.push_back(lowercase(name));
    }
    bool allWritten = true;
    for (const auto& name : TWXattrMetadataStore::allKeysAtPath(source, false)) {
        if (std::find(skip.begin(), skip.end(), lowercase(name)) != skip.end()) {
            continue;
        }
        auto value = TWXattrMetadataStore::dataForKey(name, source, false);
        // An attribute that was listed but can no longer be read counts as not written.
        if (!value || !TWXattrMetadataStore::setData(*value, name, destination, false)) {
            allWritten = false;
        }
    }
    return allWritten;
}

bool BVFileManager::copyExtendedAttributesBetweenDescriptors(int source, int destination,
                                                             const std::vector<std::string>& skipping)
{
    std::vector<std::string> names;
    // When the listing fails nothing is copied, and false is the answer.
    if (HFSFileLayer::current().listAttributesOfDescriptor(source, names) != 0) {
        return false;
    }
    return copyExtendedAttributesBetweenDescriptors(source, destination, names, skipping);
}

bool BVFileManager::copyExtendedAttributesBetweenDescriptors(int source, int destination,
                                                             const std::vector<std::string>& names,
                                                             const std::vector<std::string>& skipping)
{
    HFSFileLayer& files = HFSFileLayer::current();
    std::vector<std::string> skip;
    for (const auto& name : skipping) {
        skip.push_back(lowercase(name));
    }
    bool allWritten = true;
    for (const auto& name : names) {
        if (std::find(skip.begin(), skip.end(), lowercase(name)) != skip.end()) {
            continue;
        }
        std::vector<uint8_t> value;
        // The write runs only after a successful read, so a failed read cannot put an empty value
        // on the destination.
        if (files.getAttributeOfDescriptor(source, name, &value) != 0 ||
            files.setAttributeOfDescriptor(destination, name, value.data(), value.size()) != 0) {
            allWritten = false;
        }
    }
    return allWritten;
}

BVFileAttributes BVFileManager::attributesOfStatus(const struct stat& st)
{
    BVFileAttributes attributes;
    attributes.owner = st.st_uid;
    attributes.group = st.st_gid;
    // The mask drops the file type and keeps the special bits: 0104755 becomes 04755.
    attributes.permissions = st.st_mode & 07777;
    attributes.accessTime = st.st_atim;
    attributes.modificationTime = st.st_mtim;
    return attributes;
}

bool BVFileManager::attributesOfDescriptor(int fd, BVFileAttributes& attributes)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return false;
    }
    attributes = attributesOfStatus(st);
    return true;
}

bool BVFileManager::attributesOfItemAtPath(const std::string& path, BVFileAttributes& attributes, CRError* error)
{
    struct stat st {};
    // lstat describes a symbolic link itself, not the file it points to. On failure attributes
    // keeps what the caller had in it.
    if (::lstat(path.c_str(), &st) != 0) {
        setErrno(error, errno, path);
        return false;
    }
    attributes = attributesOfStatus(st);
    return true;
}

int BVFileManager::applyAttributes(const BVFileAttributes& attributes, int fd)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return errno;
    }
    // Passing true writes the mode even where it already matches.
    return applyAttributes(attributes, fd, st, true);
}

// Stops at the first failure, with the steps before it left in effect.
int BVFileManager::applyAttributes(const BVFileAttributes& attributes, int fd, const struct stat& current,
                                   bool alwaysSetMode)
{
    // An owner change makes current out of date: with 04755 both found and wanted, the modes look
    // equal, yet fchown may have turned the file into 0755. That is why ownerChanges alone is
    // enough to force the fchmod.
    const bool ownerChanges = current.st_uid != attributes.owner || current.st_gid != attributes.group;
    if (ownerChanges && ::fchown(fd, attributes.owner, attributes.group) != 0) {
        return errno;
    }
    // A change of owner may have cleared setuid and setgid bits.
    if ((alwaysSetMode || ownerChanges || (current.st_mode & 07777) != attributes.permissions) &&
        ::fchmod(fd, attributes.permissions) != 0) {
        return errno;
    }
    // futimens expects the access time first and the modification time second.
    const struct timespec times[2] = {attributes.accessTime, attributes.modificationTime};
    return ::futimens(fd, times) == 0 ? 0 : errno;
}

bool BVFileManager::setAttributes(const BVFileAttributes& attributes, const std::string& path, CRError* error)
{
    // O_NOFOLLOW makes the open fail on a symbolic link instead of changing its target, and
    // O_NONBLOCK keeps it from waiting on a FIFO.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        setErrno(error, errno, path);
        return false;
    }
    // The errno comes back as a value, so the close that follows cannot overwrite it before it is
    // reported.
    const int failure = applyAttributes(attributes, fd);
    ::close(fd);
    if (failure) {
        setErrno(error, failure, path);
        return false;
    }
    return true;
}
