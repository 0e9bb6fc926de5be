/*
 * Tells hidden attribute names by exact match or by prefix, and squeezes them out of a listing
 * within the caller's own buffer.
 */
#include "ViewHiddenAttributes.h"

#include <cstring>

namespace {

constexpr const char* kHiddenNames[] = {"user.com.apple.decmpfs", "user.com.apple.ResourceFork"};
constexpr const char* kHiddenPrefixes[] = {"user.cramble.", "user.com.brisvalenton.cramble."};

}  // namespace

bool ViewHiddenAttributes::isHidden(const char* name)
{
    for (const char* hidden : kHiddenNames) {
        if (std::strcmp(name, hidden) == 0) {
            return true;
        }
    }
    for (const char* prefix : kHiddenPrefixes) {
        if (std::strncmp(name, prefix, std::strlen(prefix)) == 0) {
            return true;
        }
    }
    return false;
}

size_t ViewHiddenAttributes::filterListing(char* names, size_t length)
{
    size_t kept = 0;
    size_t position = 0;
    while (position < length) {
        const size_t nameLength = ::strnlen(names + position, length - position);
        const size_t entry = nameLength + (position + nameLength < length ? 1 : 0);
        if (!isHidden(names + position)) {
            // kept never passes position, so names only move towards the front, over bytes already
            // read. For "user.a", "user.cramble.x", "user.b" with their NULs, 29 bytes, the last
            // name moves from 22 to 7 and 14 is answered.
            std::memmove(names + kept, names + position, entry);
            kept += entry;
        }
        position += entry;
    }
    return kept;
}
