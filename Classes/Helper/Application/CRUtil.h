#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <deque>
#include <optional>
#include <string>
#include <vector>

// Stateless helpers used across the helper: where it keeps its files, how
// sizes are shown, file ages and group membership.
class CRUtil {
public:
    // "$XDG_DATA_HOME" (else ~/.local/share) joined with "Cramble" when that
    // exists, else with "Crambler", created on first use. Empty while it can
    // neither be found nor created; computed once and cached. Without either
    // variable the folder lies in the shared temporary folder ($TMPDIR, else
    // /tmp): it is then made private (0700) and used only while it is a
    // folder of this user that nobody else may enter (no symbolic link);
    // anything else is logged and refused.
    static std::string applicationSupportFolder();
    static std::string pathToExclusionPathsFile();
    static std::string pathToExclusionExtensionsFile();

    // The program's resources ("ExclusionRules.plist" and the like):
    // <prefix>/share/crambler of the installation the running program
    // belongs to (found from its own path), else the source tree's Resources
    // folder when it runs from a build.
    static std::string resourcesFolder();

    static std::string getPrettySize(uint64_t bytes);

    // Seconds since the path's status changed (a folder: its contents), or
    // -1.0 when it cannot be examined.
    static double timeIntervalSinceLastModificationOfPath(const char* path);
    static double timeIntervalSinceTime(int64_t seconds);

    static bool processGroupsInclude(gid_t group);

    // Tests point the folder somewhere else by resetting the cache after
    // changing the environment.
    static void resetApplicationSupportFolderForTesting();
};

// Removes the first min(n, size) elements and returns them in order.
template <typename T>
std::vector<T> leftPopNumObjects(std::deque<T>& list, uint32_t n)
{
    const size_t count = std::min<size_t>(n, list.size());
    std::vector<T> taken(std::make_move_iterator(list.begin()), std::make_move_iterator(list.begin() + long(count)));
    list.erase(list.begin(), list.begin() + long(count));
    return taken;
}
