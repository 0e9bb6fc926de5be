#include "FileWalk.h"

#include "BVFileManager.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>

namespace {

std::string joined(const std::string& folder, const std::string& name)
{
    if (!folder.empty() && folder.back() == '/') {
        return folder + name;
    }
    return folder + "/" + name;
}

void walkFolder(const std::string& folder, std::vector<FileWalkEntry>& entries)
{
    DIR* directory = ::opendir(folder.c_str());
    if (!directory) {
        entries.push_back({folder, {}, FileWalkEntry::Kind::Unreadable, errno});
        return;
    }
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* entry = ::readdir(directory)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
        errno = 0;
    }
    const int readError = errno;
    ::closedir(directory);
    if (readError != 0) {
        entries.push_back({folder, {}, FileWalkEntry::Kind::Unreadable, readError});
    }
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        FileWalkEntry entry;
        entry.path = joined(folder, name);
        if (::lstat(entry.path.c_str(), &entry.st) != 0) {
            entry.kind = FileWalkEntry::Kind::Unreadable;
            entry.error = errno;
            entries.push_back(entry);
        } else if (S_ISDIR(entry.st.st_mode)) {
            walkFolder(entry.path, entries);
        } else {
            if (BVFileManager::isReplacementName(entry.path)) {
                entry.kind = FileWalkEntry::Kind::ReplacementFile;
            }
            entries.push_back(entry);
        }
    }
}

}  // namespace

std::vector<FileWalkEntry> FileWalk::collect(const std::vector<std::string>& paths, bool recursive)
{
    std::vector<FileWalkEntry> entries;
    for (const auto& path : paths) {
        FileWalkEntry entry;
        entry.path = path;
        if (::lstat(path.c_str(), &entry.st) != 0) {
            entry.kind = FileWalkEntry::Kind::Unreadable;
            entry.error = errno;
            entries.push_back(entry);
        } else if (S_ISDIR(entry.st.st_mode)) {
            if (recursive) {
                walkFolder(path, entries);
            } else {
                entry.kind = FileWalkEntry::Kind::FolderArgument;
                entries.push_back(entry);
            }
        } else {
            if (BVFileManager::isReplacementName(entry.path)) {
                entry.kind = FileWalkEntry::Kind::ReplacementFile;
            }
            entries.push_back(entry);
        }
    }
    return entries;
}

uint64_t FileWalk::totalBytes(const std::vector<FileWalkEntry>& entries)
{
    uint64_t total = 0;
    for (const auto& entry : entries) {
        if (entry.kind == FileWalkEntry::Kind::Item && S_ISREG(entry.st.st_mode)) {
            total += uint64_t(entry.st.st_size);
        }
    }
    return total;
}

bool FileWalk::containsFolder(const std::vector<std::string>& paths)
{
    for (const auto& path : paths) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            return true;
        }
    }
    return false;
}
