#pragma once

#include <string>

// The user's folder for run-time sockets and locks: $XDG_RUNTIME_DIR/crambler,
// else "crambler-<uid>" under the temporary folder ($TMPDIR, else /tmp).
// Each folder handed out is made 0700 when missing and refused when it is a
// link, not a folder, someone else's or open to others, so that nobody else
// can put a socket or a lock where ours is expected.
class RuntimeFolder {
public:
    // The base folder, checked now; empty when none is safely ours.
    static std::string path();
    // A private subfolder of it ("claims", "views"), checked now; empty when
    // none is safely ours.
    static std::string subfolder(const std::string& name);
    // Whether path is a folder of this user's that only they can use; made 0700 when missing.
    static bool makePrivateFolder(const std::string& path);
};
