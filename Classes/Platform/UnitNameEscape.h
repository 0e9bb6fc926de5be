#pragma once

#include <string>

// A path written as one name, the way `systemd-escape --path` writes it:
// the path is normalised (no repeated, leading or trailing slashes), each
// "/" becomes "-", and every byte other than ASCII letters, digits, ":",
// "_" and a "." that does not begin the name becomes "\xNN". "/" is "-".
// The views' unit instances and control sockets are named this way.
class UnitNameEscape {
public:
    static std::string escapePath(const std::string& path);
};
