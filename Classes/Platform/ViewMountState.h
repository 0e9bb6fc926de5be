#pragma once

#include <string>

// What the mount table and the folder itself say about a view: whether a
// view (a mount of type "fuse.cramblefs") is the topmost mount at a folder,
// and whether it has died (its mount is still there but every access fails
// with ENOTCONN). Only a view of ours is ever detached, never another file
// system mounted at the same place.
class ViewMountState {
public:
    static constexpr const char* kFileSystemType = "fuse.cramblefs";

    static bool isMountedAt(const std::string& folder);
    static bool isDeadAt(const std::string& folder);
    // The folder of the deepest view holding path (itself or an ancestor, at
    // a component boundary); empty when none does.
    static std::string viewHolding(const std::string& path);
};
