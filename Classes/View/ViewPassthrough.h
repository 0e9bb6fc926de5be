#pragma once

#define FUSE_USE_VERSION 314
#include <fuse_lowlevel.h>

#include <cstdint>
#include <mutex>
#include <unordered_map>

// Plain files read by the kernel itself, straight from the real file (FUSE
// passthrough: kernels since 6.9, libfuse since 3.16). Built only with
// CRAMBLE_VIEW_PASSTHROUGH and headers that have it; without, every call
// here declines and the view serves reads (spliced) as before.
//
// The kernel takes one backing file per node: every open of a node must be
// passed through to the same one while any is, or it refuses the open
// (EIO). So only reading opens of plain files are passed through, a node's
// later opens share its backing file, and an open that cannot (a writer, or
// the file compressed beneath meanwhile) answers EBUSY until the readers
// close: compression changes no byte, so the readers read what they would.
// Backing files are the connection's, not the process's: a serving process
// that takes over knows none of those its predecessor opened, and serves
// those nodes' new opens itself (the kernel may refuse them until the old
// readers close).
class ViewPassthrough {
public:
    static bool built();
    // In init: asks for passthrough where the kernel offers it.
    void request(fuse_conn_info* conn);

    // At an open of node, its handle given (fd: the view's descriptor of
    // its real file; eligible: a plain file opened for reading). Sets fi so
    // that the kernel reads the file itself and answers true, or answers
    // false and the view serves it; answers EBUSY in error when the kernel
    // would refuse the open either way.
    bool open(fuse_req_t req, uint64_t node, uint64_t handle, int fd, bool eligible, fuse_file_info* fi, int& error);
    // At the release of every handle told to open().
    void release(fuse_req_t req, uint64_t node, uint64_t handle);

private:
    // A node's opens: passed through (to backing id) or served by the view.
    struct Opens {
        int id = 0;
        uint32_t passed = 0;
        uint32_t served = 0;
    };
    std::mutex mutex_;
    std::unordered_map<uint64_t, Opens> nodes_;
    std::unordered_map<uint64_t, uint64_t> passedHandles_;  // handle -> node
    bool enabled_ = false;
};
