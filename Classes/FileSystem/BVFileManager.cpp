#include "BVFileManager.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "BVVolume.h"
#include "HFSFileLayer.h"
#include "TWXattrMetadataStore.h"

namespace {

std::string temporaryFolder()
{
    const char* folder = std::getenv("TMPDIR");
    return folder && *folder ? folder : "/tmp";
}

std::string lowercase(std::string text)
{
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

uint32_t BVFileManager::stablePathHash(const std::string& path)
{
    // FNV-1a: stable across runs, so a crash's leftover can be found again.
    uint32_t hash = 2166136261u;
    for (unsigned char c : path) {
        hash = (hash ^ c) * 16777619u;
    }
    return hash;
}

std::string BVFileManager::getTemporaryFileNameBasedOnExistingPath(const std::string& path)
{
    const std::string folder = temporaryFolder();
    const std::string name = "BVT-tmp-" + std::to_string(stablePathHash(path));
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && !BVVolume::areInSameVolumePath(path, folder)) {
        return path + "." + name;
    }
    return folder + "/" + name;
}

bool BVFileManager::isOwnStaleReplacement(const std::string& path)
{
    struct stat st {};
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
    if (files.openLocked(path, O_RDONLY | O_NONBLOCK, 0, fd) != 0) {
        return false;
    }
    const bool removed = files.removePath(path) == 0;
    ::close(fd);
    return removed;
}

int BVFileManager::createReplacementFile(const std::string& path, mode_t mode, int& fd, bool removeStale)
{
    HFSFileLayer& files = HFSFileLayer::current();
    const int flags = O_WRONLY | O_NONBLOCK | O_CREAT | O_EXCL;
    int error = files.openLocked(path, flags, mode, fd);
    if (error == EEXIST && removeStale && removeIfAbandoned(path)) {
        error = files.openLocked(path, flags, mode, fd);
    }
    return error;
}

int BVFileManager::removeAbandonedTemporaryFiles()
{
    const std::string folder = temporaryFolder();
    DIR* directory = ::opendir(folder.c_str());
    if (!directory) {
        return 0;
    }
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
        if (isOurName(entry->d_name) && removeIfAbandoned(folder + "/" + entry->d_name)) {
            ++removed;
        }
    }
    ::closedir(directory);
    return removed;
}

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
        if (!value || !TWXattrMetadataStore::setData(*value, name, destination, false)) {
            allWritten = false;
        }
    }
    return allWritten;
}

bool BVFileManager::attributesOfItemAtPath(const std::string& path, BVFileAttributes& attributes, CRError* error)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        setErrno(error, errno, path);
        return false;
    }
    attributes.owner = st.st_uid;
    attributes.group = st.st_gid;
    attributes.permissions = st.st_mode & 07777;
    attributes.accessTime = st.st_atim;
    attributes.modificationTime = st.st_mtim;
    return true;
}

int BVFileManager::applyAttributes(const BVFileAttributes& attributes, int fd)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return errno;
    }
    if ((st.st_uid != attributes.owner || st.st_gid != attributes.group) &&
        ::fchown(fd, attributes.owner, attributes.group) != 0) {
        return errno;
    }
    if (::fchmod(fd, attributes.permissions) != 0) {
        return errno;
    }
    const struct timespec times[2] = {attributes.accessTime, attributes.modificationTime};
    return ::futimens(fd, times) == 0 ? 0 : errno;
}

bool BVFileManager::setAttributes(const BVFileAttributes& attributes, const std::string& path, CRError* error)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        setErrno(error, errno, path);
        return false;
    }
    const int failure = applyAttributes(attributes, fd);
    ::close(fd);
    if (failure) {
        setErrno(error, failure, path);
        return false;
    }
    return true;
}
