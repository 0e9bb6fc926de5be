#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Which processes hold a file open, read from /proc.
class BVFileUsage {
public:
    static constexpr uint32_t kWorkingDirectoryMode = 0xFFFF;

    struct FileUser {
        pid_t pid;
        // kWorkingDirectoryMode for a working directory, else the access
        // mode of its descriptors of the file (a writing one when there is
        // one; 2 for a writable shared mapping): 0 read-only, 1 write-only,
        // 2 read-write.
        uint32_t mode;
        bool isWriter() const { return mode == kWorkingDirectoryMode || (mode & 3) != 0; }
    };

    // Every process that uses the file, once each; nothing when the file
    // does not exist. Processes whose entries cannot be read are not users.
    static std::optional<std::vector<FileUser>> usersOfFile(const std::string& path);

    // The same for the file with this identity, wherever its name is now.
    static std::optional<std::vector<FileUser>> usersOfFileWithIdentity(dev_t device, ino_t inode);

    static bool isFileOpen(const std::string& path, bool excludingOwnProcess = false);
    // Sets *writerFound when a process (other than this one, when excluding)
    // can write the file; answers YES when a writer was found or the file is
    // in use at all.
    static bool isFileOpen(const std::string& path, bool* writerFound, bool excludingOwnProcess = false);
    // Whether a process (other than this one, when excluding) can write the
    // file with this identity.
    static bool hasWriter(dev_t device, ino_t inode, bool excludingOwnProcess = true);
};
