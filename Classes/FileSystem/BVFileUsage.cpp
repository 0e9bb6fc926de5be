/*
 * Finds the processes that use a file by walking /proc and comparing device and inode numbers, so
 * a file is recognised under whatever name it was opened. The path variants look the identity up
 * first and then share one scan, which asks for each process its working directory, then its
 * descriptors, and reads its memory mappings only while no writing use was found. The open and
 * writer questions are filters over the list that scan returns. Nothing is cached or locked: an
 * answer describes the moment of the scan, and processes may come and go during it.
 */
#include "BVFileUsage.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool isNumber(const char* name)
{
    // An empty string would pass the loop below without a digit having been seen.
    if (!*name) {
        return false;
    }
    for (const char* c = name; *c; ++c) {
        if (*c < '0' || *c > '9') {
            return false;
        }
    }
    return true;
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The "flags:" line of /proc/PID/fdinfo/N holds the open flags in octal.
std::optional<uint32_t> accessModeOf(const std::string& processFolder, const char* descriptor)
{
    const std::string info = processFolder + "/fdinfo/" + descriptor;
    FILE* file = std::fopen(info.c_str(), "re");
    if (!file) {
        return std::nullopt;
    }
    char line[256];
    std::optional<uint32_t> mode;
    while (std::fgets(line, sizeof line, file)) {
        if (std::strncmp(line, "flags:", 6) == 0) {
            // Masking leaves the access mode alone: octal 0100002 becomes 2, read-write. O_RDONLY
            // is 0, O_WRONLY 1 and O_RDWR 2, which is why the callers test the low two bits for a
            // writer.
            mode = uint32_t(std::strtoul(line + 6, nullptr, 8)) & O_ACCMODE;
            break;
        }
    }
    std::fclose(file);
    return mode;
}

// How the process's descriptors use the file: a writing one if any (a
// reader below a writer does not hide it), else the first that refers to it.
std::optional<uint32_t> descriptorModeFor(const std::string& processFolder, const struct stat& target)
{
    const std::string descriptors = processFolder + "/fd";
    DIR* folder = ::opendir(descriptors.c_str());
    if (!folder) {
        return std::nullopt;
    }
    std::optional<uint32_t> found;
    while (dirent* entry = ::readdir(folder)) {
        if (!isNumber(entry->d_name)) {
            continue;
        }
        struct stat st {};
        // stat() follows the /proc link to the open file itself, so a file renamed or unlinked
        // since it was opened still matches.
        if (::stat((descriptors + "/" + entry->d_name).c_str(), &st) != 0 || !sameFile(st, target)) {
            continue;
        }
        const auto mode = accessModeOf(processFolder, entry->d_name);
        // The descriptor may have been closed since the stat() above; without a mode it tells
        // nothing.
        if (!mode) {
            continue;
        }
        if (!found || (*found & 3) == 0) {
            found = mode;
        }
        if ((*found & 3) != 0) {
            break;
        }
    }
    ::closedir(folder);
    return found;
}

// A writable shared mapping writes the file even after its descriptor was
// closed: "rw-s" lines of /proc/PID/maps name the device (hex major:minor)
// and inode they map.
bool mapsFileWritable(const std::string& processFolder, const struct stat& target)
{
    FILE* maps = std::fopen((processFolder + "/maps").c_str(), "re");
    if (!maps) {
        return false;
    }
    bool found = false;
    char* line = nullptr;
    size_t capacity = 0;
    while (!found && ::getline(&line, &capacity, maps) > 0) {
        char permissions[8] = {};
        unsigned major = 0, minor = 0;
        unsigned long long inode = 0;
        if (std::sscanf(line, "%*s %7s %*s %x:%x %llu", permissions, &major, &minor, &inode) != 4) {
            continue;
        }
        // In "rw-s" index 1 is the write permission and index 3 the sharing. A private mapping,
        // "rw-p", does not count: what is written there stays in the process's memory.
        found = permissions[1] == 'w' && permissions[3] == 's' && inode == target.st_ino &&
                makedev(major, minor) == target.st_dev;
    }
    std::free(line);
    std::fclose(maps);
    return found;
}

}  // namespace

std::optional<std::vector<BVFileUsage::FileUser>> BVFileUsage::usersOfFile(const std::string& path)
{
    struct stat target {};
    if (::lstat(path.c_str(), &target) != 0) {
        std::fprintf(stderr, "File %s does not exist.\n", path.c_str());
        return std::nullopt;
    }
    return usersOfFileWithIdentity(target.st_dev, target.st_ino);
}

std::optional<std::vector<BVFileUsage::FileUser>> BVFileUsage::usersOfFileWithIdentity(dev_t device, ino_t inode)
{
    struct stat target {};
    target.st_dev = device;
    target.st_ino = inode;
    DIR* processes = ::opendir("/proc");
    if (!processes) {
        std::fprintf(stderr, "Could not read process list.\n");
        return std::nullopt;
    }
    std::vector<FileUser> users;
    while (dirent* entry = ::readdir(processes)) {
        if (!isNumber(entry->d_name)) {
            continue;
        }
        const pid_t pid = pid_t(std::atoi(entry->d_name));
        const std::string folder = std::string("/proc/") + entry->d_name;
        struct stat cwd {};
        const std::string cwdLink = folder + "/cwd";
        if (::stat(cwdLink.c_str(), &cwd) != 0) {
            // When even the link cannot be read, the process's descriptors
            // are closed to us alike (or it has none): skip their scan. A
            // working folder merely unreachable (a mount refusing us) still
            // leaves the descriptors to look at.
            char ignored[1];
            if (::readlink(cwdLink.c_str(), ignored, sizeof ignored) < 0) {
                continue;
            }
        } else if (sameFile(cwd, target)) {
            // A process counted for its working directory is not scanned further, which keeps each
            // process to one entry.
            users.push_back({pid, kWorkingDirectoryMode});
            continue;
        }
        auto mode = descriptorModeFor(folder, target);
        // A read-only descriptor can sit beside a writable mapping made through another one since
        // closed, so a mode of 0 still needs the look at the maps.
        if ((!mode || (*mode & 3) == 0) && mapsFileWritable(folder, target)) {
            mode = O_RDWR;
        }
        if (mode) {
            users.push_back({pid, *mode});
        }
    }
    ::closedir(processes);
    return users;
}

bool BVFileUsage::isFileOpen(const std::string& path, bool excludingOwnProcess)
{
    auto users = usersOfFile(path);
    if (!users) {
        return false;
    }
    for (const auto& user : *users) {
        if (!excludingOwnProcess || user.pid != ::getpid()) {
            return true;
        }
    }
    return false;
}

bool BVFileUsage::isFileOpen(const std::string& path, bool* writerFound, bool excludingOwnProcess)
{
    if (writerFound) {
        *writerFound = false;
    }
    auto users = usersOfFile(path);
    if (!users) {
        return false;
    }
    bool writer = false;
    for (const auto& user : *users) {
        if (user.isWriter() && !(excludingOwnProcess && user.pid == ::getpid())) {
            writer = true;
        }
    }
    if (writerFound) {
        *writerFound = writer;
    }
    // The exclusion narrows the search for a writer only: this process's own read-only descriptor
    // still makes the answer true.
    return writer || !users->empty();
}

bool BVFileUsage::hasWriter(dev_t device, ino_t inode, bool excludingOwnProcess)
{
    const auto users = usersOfFileWithIdentity(device, inode);
    // A /proc that cannot be listed also answers false, so false means that no writer was seen.
    if (!users) {
        return false;
    }
    for (const auto& user : *users) {
        if (user.isWriter() && !(excludingOwnProcess && user.pid == ::getpid())) {
            return true;
        }
    }
    return false;
}
