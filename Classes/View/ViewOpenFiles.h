#pragma once

#include <sys/stat.h>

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
    // The view expanded the compressed file (device, inode) of node, now
    // the plain file at where: its readers read on in that file.
    void followExpansion(uint64_t node, dev_t device, ino_t inode, const ViewLocation& where);

private:
    mutable std::mutex mutex_;  // guards open_; held across one fstat at most
    std::unordered_multimap<uint64_t, ViewOpenFile*> open_;
};
