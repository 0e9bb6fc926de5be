#pragma once

#include <sys/types.h>

#include <string>

// Whether a view may serve users other than the one who mounts it. FUSE
// lets only root mount with allow_other, unless the administrator allows
// every user to with a line "user_allow_other" in /etc/fuse.conf. Without
// it, every other user is refused at the folder (EACCES), whatever its
// modes say.
class ViewSharing {
public:
    static constexpr const char* kConfiguration = "/etc/fuse.conf";

    // For the user uid, with the given configuration file.
    static bool othersAllowed(uid_t uid, const std::string& configuration = kConfiguration);
    // For this process.
    static bool othersAllowed();

    // What crambler says when a folder's view cannot serve other users;
    // folder as the user gave it.
    static std::string othersLockedOutNote(const std::string& folder);
};
