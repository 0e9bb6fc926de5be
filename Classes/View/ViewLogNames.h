#pragma once

#include <string>

// The view hands the engine its real files as "/proc/self/fd/N/name" (the
// only way beneath its own mount), and the engine logs the paths it was
// given. A log line names them by the folder's own path instead.
class ViewLogNames {
public:
    // line with every "/proc/self/fd/N" of an open folder replaced by that
    // folder's path.
    static std::string named(const std::string& line);
};
