#pragma once

#include <string>

// Whether a folder can be watched at all, before it is added: its file
// system must keep user extended attributes (a compressed file's fork,
// header and flag live there), the user must be able to write in it, it must
// not be on a read-only mount, it must be on a local file system a view can
// mount over (unless it is to have none), and it must not lie inside the
// view of another folder. Answers the reason against it in words for the
// user, or nothing when it can be watched. Used by `crambler folders add`
// and by the helper for a folder it is sent.
class CRFolderCheck {
public:
    static std::string reasonAgainst(const std::string& folder, bool withView = true);
};
