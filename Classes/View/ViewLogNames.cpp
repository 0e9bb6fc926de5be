/*
 * Copies a line piece by piece, putting in place of each descriptor path the target its link has
 * at that moment in this process.
 */
#include "ViewLogNames.h"

#include <unistd.h>

#include <cctype>
#include <climits>

std::string ViewLogNames::named(const std::string& line)
{
    static const std::string kPrefix = "/proc/self/fd/";
    std::string out;
    size_t position = 0;
    for (;;) {
        const size_t found = line.find(kPrefix, position);
        if (found == std::string::npos) {
            break;
        }
        size_t end = found + kPrefix.size();
        while (end < line.size() && std::isdigit(static_cast<unsigned char>(line[end]))) {
            ++end;
        }
        out.append(line, position, found - position);
        char target[PATH_MAX];
        const std::string link = line.substr(found, end - found);
        const ssize_t n = end > found + kPrefix.size() ? ::readlink(link.c_str(), target, sizeof target) : -1;
        // A socket's or pipe's link has no path ("pipe:[123]") and stays as it was written, as
        // does a target that fills the whole buffer, since readlink may have cut it short.
        if (n > 0 && target[0] == '/' && size_t(n) < sizeof target) {
            out.append(target, size_t(n));
        } else {
            out.append(link);
        }
        position = end;
    }
    out.append(line, position, std::string::npos);
    return out;
}
