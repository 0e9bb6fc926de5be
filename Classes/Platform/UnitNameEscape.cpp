/*
 * Turns a path into a single name in two passes: the first drops surplus slashes, the second
 * escapes what is left. "//a//b-c/" becomes "a/b-c", then "a-b\x2dc"; escaping the dash itself
 * keeps it apart from a slash.
 */
#include "UnitNameEscape.h"

#include <cstdio>

std::string UnitNameEscape::escapePath(const std::string& path)
{
    std::string normal;
    for (size_t i = 0; i < path.size(); ++i) {
        if (path[i] == '/' && (normal.empty() || normal.back() == '/')) {
            continue;
        }
        normal.push_back(path[i]);
    }
    if (!normal.empty() && normal.back() == '/') {
        normal.pop_back();
    }
    if (normal.empty()) {
        return "-";
    }
    std::string escaped;
    for (size_t i = 0; i < normal.size(); ++i) {
        // Unsigned, so a byte from 0x80 up prints as two hex digits that fit the buffer.
        const unsigned char c = static_cast<unsigned char>(normal[i]);
        if (c == '/') {
            escaped.push_back('-');
        } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' ||
                   c == '_' || (c == '.' && i != 0)) {
            escaped.push_back(char(c));
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            escaped += hex;
        }
    }
    return escaped;
}
