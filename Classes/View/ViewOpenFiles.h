#pragma once

#include <sys/stat.h>

#include "ViewFileAccess.h"
#include "ViewFolder.h"

#include <cstdint>
#include <mutex>
#include <unordered_map>

class ViewOpenFile;

// The files clients hold open, by node: a file whose name was removed, or
// replaced beneath, is still the client's, and its status (fstat) must be
// what the client holds, not "no such file".
class ViewOpenFiles {
public:
    void add(uint64_t node, ViewOpenFile* file);
    void remove(uint64_t node, const ViewOpenFile* file);
    // The status of a file open for the node (the contents' size for one
    // that decompresses); ENOENT when none is open, or an errno.
    int status(uint64_t node, struct stat& st) const;
    // A client is about to write the plain file (device, inode) at where,
    // node's file now; former is what the name held before the view's
    // open for writing. Readers of the node read on in that file when it
    // holds what they read: the image it was expanded (or emptied) from,
    // or a file the engine replaced beneath by one of the same contents
    // (its compression, expansion or repair keep the modification time and
    // the contents' size). A reader of a file a program replaced (an
    // editor's save) keeps what it opened, as on a disk.
    void followWriter(uint64_t node, const ViewFileAccess::Former& former, dev_t device, ino_t inode,
                      const ViewLocation& where);

private:
    mutable std::mutex mutex_;  // guards open_; held across one fstat at most
    std::unordered_multimap<uint64_t, ViewOpenFile*> open_;
};
