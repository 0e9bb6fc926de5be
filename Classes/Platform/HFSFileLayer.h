#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

// The file layer: extended attributes, the BSD flags word, the resource fork
// and the exchange of contents, as a compressed file needs them, on a Linux
// file system. One inode holds everything:
//   - the attribute N is the Linux attribute "user.N";
//   - the flags word is "user.cramble.flags" (u32 little-endian, absent = 0);
//   - a file has a resource fork exactly when it carries "user.cramble.rsrc",
//     and then its bytes are the fork and its data fork is empty.
// The layer's own names are hidden from listings; a present fork is listed as
// the attribute "com.apple.ResourceFork".
//
// Every operation answers 0 or an errno value. The process-wide current
// instance can be replaced so that tests inject faults.
class HFSFileLayer {
public:
    static constexpr uint32_t kUFCompressed = 0x20;
    static constexpr const char* kResourceForkAttribute = "com.apple.ResourceFork";
    static constexpr const char* kFlagsName = "user.cramble.flags";
    static constexpr const char* kForkMarkerName = "user.cramble.rsrc";

    struct Status {
        struct stat st {};  // lstat/stat, with st_size 0 for a forked file
        uint32_t flags = 0;
        bool hasResourceFork = false;
        off_t resourceForkSize = 0;
    };

    virtual ~HFSFileLayer();

    // The instance every caller uses; setCurrent(nullptr) restores the
    // Linux layer. Not meant to be swapped while other threads use it.
    static HFSFileLayer& current();
    static void setCurrent(HFSFileLayer* layer);

    // Status of a path (follow = false: the link itself) or of a descriptor.
    virtual int status(const std::string& path, Status& out, bool follow = false);
    virtual int statusOfDescriptor(int fd, Status& out);

    // Attributes by the names callers use ("com.apple.decmpfs", ...).
    // A null value pointer only tests for presence and size.
    virtual int getAttribute(const std::string& path, const std::string& name,
                             std::vector<uint8_t>* value, bool follow = false);
    virtual int setAttribute(const std::string& path, const std::string& name,
                             const void* data, size_t size, bool follow = false);
    virtual int removeAttribute(const std::string& path, const std::string& name,
                                bool follow = false);
    virtual int listAttributes(const std::string& path, std::vector<std::string>& names,
                               bool follow = false);

    // The flags word; never follows a final symbolic link.
    virtual int getFlags(const std::string& path, uint32_t& flags);
    virtual int setFlags(const std::string& path, uint32_t flags);

    // The same through a descriptor. Once a file has been examined,
    // everything read from it or applied to it goes through the descriptor
    // examined: its path may lead elsewhere by then.
    virtual int getAttributeOfDescriptor(int fd, const std::string& name, std::vector<uint8_t>* value);
    virtual int setAttributeOfDescriptor(int fd, const std::string& name, const void* data, size_t size);
    virtual int removeAttributeOfDescriptor(int fd, const std::string& name);
    virtual int listAttributesOfDescriptor(int fd, std::vector<std::string>& names);
    // The same with the access attributes (see copyAccessAttributes) by
    // their Linux names, from one listing.
    virtual int listAttributesOfDescriptor(int fd, std::vector<std::string>& names,
                                           std::vector<std::string>& accessNames);
    virtual int setFlagsOfDescriptor(int fd, uint32_t flags);
    // A new descriptor of the file's resource fork. For writing, the fork is
    // made on a file whose data fork is empty (O_TRUNC empties the fork).
    virtual int openResourceForkOfDescriptor(int fd, int flags, int& forkFd);
    // A descriptor to read the fork of the file open at fd at positions
    // only (pread): it may share fd's open file (its offset, its locks),
    // and it is closed before fd. status: the file's, just read through fd.
    virtual int resourceForkToReadOfDescriptor(int fd, const Status& status, int& forkFd);
    // As copyAccessAttributes, from a descriptor to a descriptor.
    virtual int copyAccessAttributesOfDescriptor(int from, int to);
    // The same for the access attributes a listing of from found.
    virtual int copyAccessAttributesOfDescriptor(int from, int to, const std::vector<std::string>& accessNames);
    // The fork's bytes become the file's data, as they are: for a file whose
    // raw bytes a program that does not know the layout wrote as its plain
    // contents. Nothing to do (0) for a file without a fork.
    virtual int keepResourceForkAsDataOfDescriptor(int fd);

    // A new file without a name in the folder (O_TMPFILE), open for reading
    // and writing: nothing is left behind if the process dies. EOPNOTSUPP
    // (or EISDIR) where the file system cannot.
    virtual int createUnnamedFile(const std::string& folder, mode_t mode, int& fd);
    // Gives the file open at fd the name path (never replacing anything
    // there: EEXIST).
    virtual int linkDescriptor(int fd, const std::string& path);

    // The resource fork. Opening for writing creates the fork (and, with
    // O_CREAT, the file with the given mode) unless the data fork holds bytes.
    virtual int openResourceFork(const std::string& path, int flags, mode_t mode, int& fd);
    virtual int removeResourceFork(const std::string& path);

    // The data fork. A forked file's data fork is empty: it may be read (no
    // bytes) but not opened for writing.
    virtual int openDataFork(const std::string& path, int flags, mode_t mode, int& fd);

    // Open without following a final symbolic link, then take a non-blocking
    // exclusive lock that sees both flock locks and record locks held by
    // other processes. Stands in for an open with an exclusive advisory lock.
    virtual int openLocked(const std::string& path, int flags, mode_t mode, int& fd);
    // The same lock on a descriptor already open (forWriting: it was opened
    // for writing). Where it cannot be had, the descriptor is left unlocked.
    virtual int lockDescriptor(int fd, bool forWriting);

    virtual int renamePath(const std::string& from, const std::string& to);
    // A second name for a file; never replaces anything (EEXIST).
    virtual int linkPath(const std::string& from, const std::string& to);
    // Swaps the two names in one step (both must exist); EINVAL where the
    // file system cannot.
    virtual int exchangePaths(const std::string& a, const std::string& b);
    // Carries the access attributes Linux keeps outside "user." (POSIX ACLs,
    // "security.*" labels and capabilities) from one file to another, so a
    // replacement grants no more and no less than the file it replaces.
    virtual int copyAccessAttributes(const std::string& from, const std::string& to);
    virtual int removePath(const std::string& path);
    virtual int syncDescriptor(int fd);
    virtual int syncDirectoryOf(const std::string& path);
    // Everything written to the file system that holds the open file fd,
    // data and metadata of every file, on disk in one flush (syncfs): what
    // a batch of new files needs, for one journal commit instead of one per
    // file. ENOSYS where the kernel has no such call.
    virtual int syncFileSystemOf(int fd);

    // Exchange of two files' contents, each keeping its identity.
    virtual bool canExchangeContents(const std::string& path);
    virtual int exchangeContents(const std::string& a, const std::string& b);

    // Volumes are device numbers.
    virtual int volumeOf(const std::string& path, dev_t& device);
    virtual int mountPointOf(const std::string& path, std::string& mountPoint);
    // The mount a path lies on (a bind mount is a mount of its own, and a
    // rename between two mounts fails even on one device). Follows a final
    // symbolic link only when asked.
    virtual int mountIdOf(const std::string& path, uint64_t& mountId, bool follow = false);
    // The same with the device the path lies on, from the same look.
    virtual int mountIdOf(const std::string& path, uint64_t& mountId, dev_t& device, bool follow = false);
};
