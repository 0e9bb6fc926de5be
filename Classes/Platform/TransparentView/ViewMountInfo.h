#pragma once

#include <optional>
#include <string>

// What /proc/self/mountinfo says is mounted at a folder: the last mount
// there, the one a path lookup reaches.
class ViewMountInfo {
public:
    struct Mount {
        std::string device;  // "major:minor"
        std::string type;    // "ext4", "fuse.cramblefs", ...
    };
    // resolvedFolder: absolute, without links.
    static std::optional<Mount> at(const std::string& resolvedFolder);
    // Whether a view is mounted at the folder: a second one over it would
    // serve the first instead of the real files.
    static bool hasView(const std::string& resolvedFolder);
};
