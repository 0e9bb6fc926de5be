#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

class ExclusionCheck;

// The files the tools work on: each argument, and with recursion everything
// below a folder argument. A symbolic link named as an argument is followed
// (the tools work on what it points to, shown under the name given); one
// met inside a folder is an entry of its own and never followed, so a link
// to a folder cannot make the walk loop.
struct FileWalkEntry {
    enum class Kind {
        Item,            // lstat succeeded: a file, a link or another node
        FolderArgument,  // a folder given without recursion
        Unreadable,      // lstat or reading the folder failed: see error
        Excluded,        // a file or folder the rules keep out: see reason
        OtherFileSystem, // a folder on another file system, with -x
        // A file the engine names while it swaps a file ("...BVT-tmp-N"),
        // or one a killed run left: never a user's file to work on.
        ReplacementFile,
    };
    std::string path;       // where the file is: what the engine is given
    std::string shown;      // the name the user knows it by
    std::string canonical;  // absolute, folders' links resolved: what exclusion rules see
    struct stat st {};
    Kind kind = Kind::Item;
    int error = 0;
    std::string reason;     // why it is excluded
    bool named = false;     // given on the command line or in --files-from
    size_t argument = 0;    // index of the argument it came from
};

struct FileWalkSettings {
    bool recursive = false;
    bool oneFileSystem = false;
    const ExclusionCheck* exclusions = nullptr;  // none: nothing is excluded
};

class FileWalk {
public:
    // Entries in argument order, each folder's entries sorted by name.
    static std::vector<FileWalkEntry> collect(const std::vector<std::string>& paths, const FileWalkSettings& settings);
    static std::vector<FileWalkEntry> collect(const std::vector<std::string>& paths, bool recursive)
    {
        return collect(paths, FileWalkSettings{recursive, false, nullptr});
    }
    // What the tools say about a ReplacementFile entry.
    static constexpr const char* kReplacementReason = "a replacement file of an interrupted or running swap, left alone";
    // Bytes of the regular files among the entries, for progress.
    static uint64_t totalBytes(const std::vector<FileWalkEntry>& entries);
    // Bytes the regular files among the entries occupy on disk.
    static uint64_t totalAllocatedBytes(const std::vector<FileWalkEntry>& entries);
    // Whether a folder argument was walked.
    static bool containsFolder(const std::vector<std::string>& paths);
};
