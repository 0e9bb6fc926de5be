#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

// The mounted volumes, as /proc/self/mountinfo lists them.
struct MountEntry {
    uint64_t id = 0;  // the mount id, as name_to_handle_at reports it
    dev_t device = 0;
    std::string point;
    std::string type;  // "ext4", "fuse.cramblefs"...
};

class MountTable {
public:
    static std::vector<MountEntry> read();
    // The table as this process last read it, read again only when the
    // kernel reports a change of the mounts (the open table polled for
    // POLLPRI): once per run for a walk of many files.
    static std::vector<MountEntry> current();
    // The longest mount point of the device that encloses an absolute,
    // resolved path; empty when none does.
    static std::string mountPointOf(const std::string& resolvedPath, dev_t device);
};
