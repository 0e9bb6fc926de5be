/*
 * Keeps two counts per node, opens passed through and opens served by the view, and at most one of
 * them is above zero at a time. The first open settles which, and the node keeps that mode until
 * its last release. The handle given to open() must come back in release(), since it decides which
 * count drops.
 */
#include "ViewPassthrough.h"

#include <cerrno>

bool ViewPassthrough::built()
{
#ifdef CRAMBLE_VIEW_PASSTHROUGH
    return true;
#else
    return false;
#endif
}

void ViewPassthrough::request(fuse_conn_info* conn)
{
#ifdef CRAMBLE_VIEW_PASSTHROUGH
    if (conn->capable & FUSE_CAP_PASSTHROUGH) {
        conn->want |= FUSE_CAP_PASSTHROUGH;
        // The real files sit on a file system that stacks on nothing.
        conn->max_stack_depth = 1;
        enabled_ = true;
    }
#else
    (void)conn;
#endif
}

bool ViewPassthrough::open(fuse_req_t req, uint64_t node, uint64_t handle, int fd, bool eligible,
                           fuse_file_info* fi, int& error)
{
    error = 0;
    if (!enabled_) {
        return false;
    }
#ifdef CRAMBLE_VIEW_PASSTHROUGH
    std::lock_guard lock(mutex_);
    Opens& opens = nodes_[node];
    // A served node stays served: with served at 1, an eligible reader makes it 2 without trying
    // passthrough.
    if (opens.passed == 0 && (!eligible || opens.served > 0)) {
        ++opens.served;  // the kernel's cached reads, as without passthrough
        return false;
    }
    // This open fails, so neither count includes it.
    if (opens.passed > 0 && !eligible) {
        error = EBUSY;
        return false;
    }
    // Later readers reuse the stored id, and their own fd goes unused.
    if (opens.passed == 0) {
        const int id = fuse_passthrough_open(req, fd);
        if (id <= 0) {
            ++opens.served;  // refused (a real file it cannot back with): served by the view
            return false;
        }
        opens.id = id;
    }
    ++opens.passed;
    passedHandles_[handle] = node;
    fi->backing_id = opens.id;
    fi->keep_cache = 0;
    return true;
#else
    (void)req;
    (void)node;
    (void)handle;
    (void)fd;
    (void)eligible;
    (void)fi;
    return false;
#endif
}

void ViewPassthrough::release(fuse_req_t req, uint64_t node, uint64_t handle)
{
    if (!enabled_) {
        return;
    }
#ifdef CRAMBLE_VIEW_PASSTHROUGH
    std::lock_guard lock(mutex_);
    const auto found = nodes_.find(node);
    if (found == nodes_.end()) {
        return;  // opened by a process that served before this one
    }
    Opens& opens = found->second;
    if (passedHandles_.erase(handle) != 0) {
        // With two readers, passed goes 2, 1, 0, and only the last release closes the shared id.
        if (--opens.passed == 0) {
            fuse_passthrough_close(req, opens.id);
        }
    } else if (opens.served > 0) {
        // The check above keeps this unsigned count from wrapping.
        --opens.served;
    }
    if (opens.passed == 0 && opens.served == 0) {
        nodes_.erase(found);
    }
#else
    (void)req;
    (void)node;
    (void)handle;
#endif
}
