/*
 * Copies C paths into strings, null becoming an empty one, and resolves paths through realpath,
 * falling back to the input.
 */
#include "StringAdditions.h"

#include <climits>
#include <cstdlib>

std::string stringWithFileSystemRepresentation(const char* path) { return path ? std::string(path) : std::string(); }

std::string stringByCanonicalizingPath(const std::string& path)
{
    char resolved[PATH_MAX];
    if (!::realpath(path.c_str(), resolved)) {
        return path;
    }
    return resolved;
}
