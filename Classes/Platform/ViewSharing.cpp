/*
 * Decides whether a view may be mounted for other users, by user id and then by a line-by-line
 * scan of the FUSE configuration, and words the note shown when it may not.
 */
#include "ViewSharing.h"

#include <unistd.h>

#include <fstream>

namespace {

std::string trimmed(const std::string& line)
{
    const auto first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos) {
        return {};
    }
    const auto last = line.find_last_not_of(" \t\r");
    // The search for the last character cannot fail here, since a first one was found.
    return line.substr(first, last - first + 1);
}

}  // namespace

bool ViewSharing::othersAllowed(uid_t uid, const std::string& configuration)
{
    if (uid == 0) {
        return true;
    }
    // As fusermount3 reads it: the option alone on its line, '#' starts a
    // comment.
    std::ifstream file(configuration);
    std::string line;
    while (std::getline(file, line)) {
        const auto comment = line.find('#');
        // "user_allow_other # note" is cut at the '#', trimmed and matches; "#user_allow_other"
        // leaves nothing and does not. A file that cannot be opened yields no lines, so the answer
        // is then no.
        if (trimmed(comment == std::string::npos ? line : line.substr(0, comment)) == "user_allow_other") {
            return true;
        }
    }
    return false;
}

bool ViewSharing::othersAllowed() { return othersAllowed(::geteuid()); }

std::string ViewSharing::othersLockedOutNote(const std::string& folder)
{
    return "other users cannot open " + folder +
           " while its view is mounted: only you can. To let everyone the folder's permissions admit in, add a "
           "line \"user_allow_other\" to " +
           std::string(kConfiguration) + " (as root) and mount the view again (crambler unmount, crambler mount).";
}
