#pragma once

#include <string>
#include <vector>

#include "CRError.h"

// The folders that left the watch list and whose files are still to be
// brought back to plain files: "expansions.plist" (a list of the folders'
// own paths) in the application-support folder. `crambler folders remove`
// writes a folder there before the helper hears of it, so a folder removed
// while the helper is not running is expanded when it starts; the helper
// takes it off once its last file is plain. Both processes change the list
// under a lock on "expansions.lock" beside it, each change read afresh, so
// neither loses the other's.
class CRPendingExpansions {
public:
    static std::string listPath();

    static std::vector<std::string> folders();
    static bool contains(const std::string& folder);
    static bool add(const std::string& folder, CRError* error = nullptr);
    static bool remove(const std::string& folder, CRError* error = nullptr);
};
