/*
 * Finds the mount at a folder by reading the kernel's mount table line by line. The wanted path is
 * escaped the way the table writes it, so lines are compared without decoding them, and hasView
 * only checks the type that at() finds.
 */
#include "ViewMountInfo.h"

#include <cstdio>
#include <fstream>
#include <sstream>

namespace {

// mountinfo writes blanks and backslashes in paths as octal escapes.
std::string escaped(const std::string& path)
{
    std::string out;
    for (char c : path) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\\') {
            char octal[5];
            // A space, 32, becomes "\040".
            std::snprintf(octal, sizeof octal, "\\%03o", unsigned(static_cast<unsigned char>(c)));
            out += octal;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

std::optional<ViewMountInfo::Mount> ViewMountInfo::at(const std::string& resolvedFolder)
{
    // id parent major:minor root point options [optional fields] - type source ...
    const std::string wanted = escaped(resolvedFolder);
    std::optional<Mount> found;
    std::ifstream mounts("/proc/self/mountinfo");
    std::string line;
    while (std::getline(mounts, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point, field, type;
        fields >> id >> parent >> device >> root >> point;
        if (point != wanted) {
            continue;
        }
        // The number of optional fields varies, so only the lone "-" tells where the type begins.
        while (fields >> field && field != "-") {
        }
        fields >> type;
        // No early exit: a later line for the same folder replaces an earlier one.
        found = Mount {device, type};
    }
    return found;
}

bool ViewMountInfo::hasView(const std::string& resolvedFolder)
{
    const auto mount = at(resolvedFolder);
    return mount && mount->type == "fuse.cramblefs";
}
