#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

// The files the tools work on: each argument, and with recursion everything
// below a folder argument. A symbolic link is an entry of its own and is
// never followed, so a link to a folder cannot make the walk loop.
struct FileWalkEntry {
    enum class Kind {
        Item,              // lstat succeeded: a file, a link or another node
        FolderArgument,    // a folder given without recursion
        Unreadable,        // lstat or reading the folder failed: see error
        // A file the engine names while it swaps a file ("...BVT-tmp-N"),
        // or one a killed run left: never a user's file to work on.
        ReplacementFile,
    };
    std::string path;
    struct stat st {};
    Kind kind = Kind::Item;
    int error = 0;
};

class FileWalk {
public:
    // Entries in argument order, each folder's entries sorted by name.
    static std::vector<FileWalkEntry> collect(const std::vector<std::string>& paths, bool recursive);
    // What the tools say about a ReplacementFile entry.
    static constexpr const char* kReplacementReason = "a replacement file of an interrupted or running swap, left alone";
    // Bytes of the regular files among the entries, for progress.
    static uint64_t totalBytes(const std::vector<FileWalkEntry>& entries);
    // Whether a folder argument was walked.
    static bool containsFolder(const std::vector<std::string>& paths);
};
