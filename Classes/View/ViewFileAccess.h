#pragma once

#include <sys/stat.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "BVCompressedFileCheck.h"
#include "FileDescriptor.h"
#include "ViewFolder.h"
#include "ViewNodeTable.h"
#include "ViewOpenFile.h"

// How the view reaches what a real file holds: to be written, a file is
// opened as a plain file (a compressed one expanded first, or emptied in
// place when it is to be emptied; a damaged one refused); to be read,
// through its contents. Every answer is 0 or an errno.
class ViewFileAccess {
public:
    explicit ViewFileAccess(ViewNodeTable& nodes);

    // A file as the name held it before a client's open for writing made
    // it the plain file to be written (expanded, emptied, or as it was).
    struct Former {
        dev_t device = 0;
        ino_t inode = 0;
        struct timespec modified {};
        uint64_t contentSize = UINT64_MAX;  // unknown: a damaged image
    };
    // Told when a client's open for writing of node has the plain file
    // (device, inode) at where ready, before anything is written to it.
    using WriteListener = std::function<void(uint64_t node, const Former& former, dev_t device, ino_t inode,
                                             const ViewLocation& where)>;
    void setWriteListener(WriteListener listener) { writing_ = std::move(listener); }

    // Does the file at where carry the compressed layout's fork marker?
    static bool isMarked(const ViewLocation& where);
    // Whether the open file carries it: 1, 0, or -errno when that cannot be
    // told (and then nothing may be assumed: a write into a compressed
    // file's raw bytes would damage it).
    static int markerOf(int fd);
    // What the file open at fd holds: its status, and what its bytes are (a
    // file without the marker is plain). writer: fd may not read, so the
    // bytes are read through a reading descriptor of the very same file.
    static int examine(int fd, bool writer, struct stat& st, BVCompressedFileCheck::Result& check);
    // Client flags less creation and truncation, which are the view's to
    // do once it knows what the name holds.
    static int openFlagsForRealFile(int flags);
    static std::string descriptorPath(int fd);

    // Opens the real file at where for writing with flags, as a plain file.
    // Retries when the name changed hands meanwhile (a swap by the helper);
    // holding the descriptor, no swap can follow.
    int openWritable(uint64_t node, const ViewLocation& where, int flags, bool emptying, FileDescriptor& fd,
                     ViewNodeTable::FileIdentity& identity);
    // Opens the real file of node for a client: to be written, as
    // openWritable does; to be read, through its contents.
    int openForClient(uint64_t node, const ViewLocation& where, int flags, std::unique_ptr<ViewOpenFile>& out,
                      ViewNodeTable::FileIdentity& identity);
    // Makes a compressed file at where a plain file (the engine's expander,
    // with its checks). While another process holds the real file for
    // writing the expansion gives way; it is tried again for up to
    // kContentionWait, then EBUSY. EIO only for contents that cannot be read.
    int expandInPlace(const ViewLocation& where);
    static constexpr std::chrono::seconds kContentionWait {10};

private:
    static int empty(int fd, const ViewLocation& where);

    ViewNodeTable& nodes_;
    void tellWriting(uint64_t node, const Former& former, int fd, const ViewLocation& where) const;

    WriteListener writing_;
    std::mutex expansionsMutex_;  // guards expanding_
    std::condition_variable expansionDone_;
    std::set<std::pair<const ViewFolder*, std::string>> expanding_;
};
