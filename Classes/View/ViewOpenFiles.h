#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <mutex>
#include <unordered_map>

class ViewOpenFile;

// The files clients hold open, by node: a file whose name was removed, or
// replaced beneath, is still the client's, and its status (fstat) must be
// what the client holds, not "no such file".
class ViewOpenFiles {
public:
    void add(uint64_t node, const ViewOpenFile* file);
    void remove(uint64_t node, const ViewOpenFile* file);
    // The status of a file open for the node (the contents' size for one
    // that decompresses); ENOENT when none is open, or an errno.
    int status(uint64_t node, struct stat& st) const;

private:
    mutable std::mutex mutex_;  // guards open_; held across one fstat at most
    std::unordered_multimap<uint64_t, const ViewOpenFile*> open_;
};
