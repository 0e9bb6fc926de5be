#pragma once

#include <string>

// Whether a folder is the mount point of a view already: a second view
// over it would serve the first one instead of the real files.
class ViewMountCheck {
public:
    static bool hasView(const std::string& resolvedFolder);
};
