/*
 * Turns the paths a user gave into one flat list of entries, carrying the status, the names and
 * the verdict that the file tools act on. Each argument goes through the same Walker, which
 * resolves links and views, asks the exclusion rules, and then records the item or descends depth
 * first into its folder. Failures and refusals become entries with a kind of their own instead of
 * ending the walk, so a caller must look at the kind before it works on a path.
 */
#include "FileWalk.h"

#include "BVFileManager.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <cerrno>

#include "BeneathViews.h"
#include "CRRealFolderMap.h"
#include "ExclusionCheck.h"

namespace {

std::string joined(const std::string& folder, const std::string& name)
{
    if (!folder.empty() && folder.back() == '/') {
        return folder + name;
    }
    return folder + "/" + name;
}

// Answers an empty string when the path cannot be resolved; a resolved path is absolute and so
// never empty.
std::string resolved(const std::string& path)
{
    char buffer[PATH_MAX];
    return ::realpath(path.c_str(), buffer) ? std::string(buffer) : std::string();
}

// The canonical form of a path whose last component is not resolved: its
// folder resolved, then the name.
std::string canonicalOfItem(const std::string& path)
{
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') {
        trimmed.pop_back();
    }
    // "a/b/" was trimmed to "a/b" and splits into "a" and "b"; "b" alone gives "." and "b"; "/b"
    // gives "/" and "b". For "/" the name is empty, and joined puts "/" together again.
    const size_t slash = trimmed.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : trimmed.substr(0, slash);
    const std::string name = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
    const std::string folderResolved = resolved(folder);
    // "." and ".." are no names to append to a folder, so the whole path is resolved; if that
    // fails too, the trimmed path stands as it was given.
    if (folderResolved.empty() || name == "." || name == "..") {
        const std::string whole = resolved(trimmed);
        return whole.empty() ? trimmed : whole;
    }
    return joined(folderResolved, name);
}

class Walker {
public:
    Walker(const FileWalkSettings& settings, std::vector<FileWalkEntry>& entries)
        : settings_(settings), entries_(entries)
    {
    }

    // Adds what lies below a folder; the folder itself gets an entry here just when reading it
    // fails. All names are read and the directory closed before the recursion starts, so a deep
    // tree does not hold one descriptor per level.
    void walkFolder(const FileWalkEntry& folder)
    {
        DIR* directory = ::opendir(folder.path.c_str());
        if (!directory) {
            push(folder, FileWalkEntry::Kind::Unreadable, errno);
            return;
        }
        std::vector<std::string> names;
        // readdir answers null both at the end and on an error, and errno alone tells them apart.
        // It is cleared before each call because the work on the names may set it.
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
        // A folder that fails halfway is reported, and the names read until then are still walked.
        if (readError != 0) {
            push(folder, FileWalkEntry::Kind::Unreadable, readError);
        }
        std::sort(names.begin(), names.end());
        for (const auto& name : names) {
            FileWalkEntry entry;
            entry.path = joined(folder.path, name);
            entry.shown = joined(folder.shown, name);
            // Links met in here are not followed, so adding the name to a canonical folder keeps
            // the path canonical.
            entry.canonical = joined(folder.canonical, name);
            entry.argument = folder.argument;
            if (::lstat(entry.path.c_str(), &entry.st) != 0) {
                entry.kind = FileWalkEntry::Kind::Unreadable;
                entry.error = errno;
                entries_.push_back(entry);
                continue;
            }
            const bool isFolder = S_ISDIR(entry.st.st_mode);
            // Asked before descending: an excluded folder leaves one entry and nothing below it is
            // looked at.
            if (excluded(entry, isFolder)) {
                continue;
            }
            if (isFolder) {
                if (settings_.oneFileSystem && entry.st.st_dev != device_) {
                    entry.kind = FileWalkEntry::Kind::OtherFileSystem;
                    entry.reason = "on another file system (-x)";
                    entries_.push_back(entry);
                } else {
                    walkFolder(entry);
                }
            } else {
                if (BVFileManager::isReplacementName(entry.path)) {
                    entry.kind = FileWalkEntry::Kind::ReplacementFile;
                }
                entries_.push_back(entry);
            }
        }
    }

    void walkArgument(const std::string& argument, size_t index)
    {
        FileWalkEntry entry;
        entry.path = argument;
        entry.shown = argument;
        entry.named = true;
        entry.argument = index;
        if (::lstat(argument.c_str(), &entry.st) != 0) {
            push(entry, FileWalkEntry::Kind::Unreadable, errno);
            return;
        }
        if (S_ISLNK(entry.st.st_mode)) {
            // Named on the command line: the user means what it points to.
            const std::string target = resolved(argument);
            if (target.empty() || ::lstat(target.c_str(), &entry.st) != 0) {
                push(entry, FileWalkEntry::Kind::Unreadable, errno);
                return;
            }
            entry.path = target;
            entry.canonical = target;
        } else {
            entry.canonical = canonicalOfItem(argument);
        }
        // Under a view the real file is the one to work on.
        std::string real;
        if (const int error = BeneathViews::realPathOf(entry.canonical, real); error != 0) {
            push(entry, FileWalkEntry::Kind::Unreadable, error);
            return;
        }
        // Only path and status move to the real file. The canonical path stays the one above the
        // view, and that is what the exclusion rules are asked about below.
        if (real != entry.canonical) {
            entry.path = real;
            if (CRRealFolderMap::statusOf(real, entry.st) != 0) {
                push(entry, FileWalkEntry::Kind::Unreadable, errno);
                return;
            }
        }
        const bool isFolder = S_ISDIR(entry.st.st_mode);
        if (excluded(entry, isFolder)) {
            return;
        }
        if (!isFolder) {
            if (BVFileManager::isReplacementName(entry.path)) {
                entry.kind = FileWalkEntry::Kind::ReplacementFile;
            }
            entries_.push_back(entry);
        } else if (settings_.recursive) {
            device_ = entry.st.st_dev;
            walkFolder(entry);
        } else {
            entry.kind = FileWalkEntry::Kind::FolderArgument;
            entries_.push_back(entry);
        }
    }

private:
    void push(FileWalkEntry entry, FileWalkEntry::Kind kind, int error)
    {
        entry.kind = kind;
        entry.error = error;
        entries_.push_back(std::move(entry));
    }

    // Records the entry itself when a rule matches, so the caller has nothing left to do but move
    // on. An empty reason means no rule matched.
    bool excluded(FileWalkEntry& entry, bool isFolder)
    {
        if (!settings_.exclusions) {
            return false;
        }
        entry.reason = settings_.exclusions->reasonToExclude(entry.canonical, entry.shown, isFolder);
        if (entry.reason.empty()) {
            return false;
        }
        entry.kind = FileWalkEntry::Kind::Excluded;
        entries_.push_back(entry);
        return true;
    }

    const FileWalkSettings& settings_;
    std::vector<FileWalkEntry>& entries_;
    // File system of the argument being walked; walkArgument sets it before each descent.
    dev_t device_ = 0;
};

}  // namespace

// Overlapping arguments are not merged: a path given twice gives two entries, told apart by their
// argument index.
std::vector<FileWalkEntry> FileWalk::collect(const std::vector<std::string>& paths, const FileWalkSettings& settings)
{
    std::vector<FileWalkEntry> entries;
    Walker walker(settings, entries);
    for (size_t i = 0; i < paths.size(); ++i) {
        walker.walkArgument(paths[i], i);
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

uint64_t FileWalk::totalAllocatedBytes(const std::vector<FileWalkEntry>& entries)
{
    uint64_t total = 0;
    for (const auto& entry : entries) {
        if (entry.kind == FileWalkEntry::Kind::Item && S_ISREG(entry.st.st_mode)) {
            // st_blocks counts units of 512 bytes whatever the file system's block size: 8 blocks
            // are 4096 bytes.
            total += uint64_t(entry.st.st_blocks) * 512;
        }
    }
    return total;
}

// Uses stat, so a link to a folder counts as a folder, just as walkArgument follows it. A path
// that cannot be looked up does not count.
bool FileWalk::containsFolder(const std::vector<std::string>& paths)
{
    for (const auto& path : paths) {
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            return true;
        }
    }
    return false;
}
