#include "ViewMountState.h"

#include <sys/stat.h>
#include <sys/statfs.h>

#include <cerrno>

#include "MountTable.h"

namespace {

bool holds(const std::string& folder, const std::string& path)
{
    return path.compare(0, folder.size(), folder) == 0 &&
           (path.size() == folder.size() || folder == "/" || path[folder.size()] == '/');
}

}  // namespace

bool ViewMountState::isMountedAt(const std::string& folder)
{
    // Later lines are mounts made later: the last one at the folder is on top.
    const MountEntry* top = nullptr;
    const auto mounts = MountTable::read();
    for (const MountEntry& entry : mounts) {
        if (entry.point == folder) {
            top = &entry;
        }
    }
    return top && top->type == kFileSystemType;
}

bool ViewMountState::isDeadAt(const std::string& folder)
{
    // The kernel answers a stat from the attributes it keeps, for as long
    // as the view let it keep them, even once nobody serves the mount; a
    // statfs always asks the view.
    struct statfs volume {};
    if (::statfs(folder.c_str(), &volume) != 0 && errno == ENOTCONN) {
        return true;
    }
    struct stat status {};
    return ::stat(folder.c_str(), &status) != 0 && errno == ENOTCONN;
}

std::string ViewMountState::viewHolding(const std::string& path)
{
    std::string best;
    for (const MountEntry& entry : MountTable::read()) {
        if (entry.type == kFileSystemType && holds(entry.point, path) && entry.point.size() > best.size() &&
            isMountedAt(entry.point)) {
            best = entry.point;
        }
    }
    return best;
}
