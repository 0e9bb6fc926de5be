/*
 * Searches this process's mount table for a cramblefs mount at exactly the given path, without
 * touching the folder itself.
 */
#include "ViewMountCheck.h"

#include <fstream>
#include <sstream>

bool ViewMountCheck::hasView(const std::string& resolvedFolder)
{
    // mountinfo: id parent dev root point options [optional...] - type source ...
    // The point escapes blanks and backslashes as octal.
    std::string escaped;
    for (char c : resolvedFolder) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\\') {
            char octal[5];
            // A blank (32) becomes \040; backslash, three digits and the terminating null fill the
            // five bytes.
            std::snprintf(octal, sizeof octal, "\\%03o", unsigned(static_cast<unsigned char>(c)));
            escaped += octal;
        } else {
            escaped += c;
        }
    }
    std::ifstream mounts("/proc/self/mountinfo");
    std::string line;
    while (std::getline(mounts, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point, field;
        fields >> id >> parent >> device >> root >> point;
        if (point != escaped) {
            continue;
        }
        // The number of optional fields varies, so the lone dash marks where the type follows.
        while (fields >> field && field != "-") {
        }
        std::string type;
        fields >> type;
        if (type == "fuse.cramblefs") {
            return true;
        }
    }
    // Also the answer when the mount table cannot be opened.
    return false;
}
