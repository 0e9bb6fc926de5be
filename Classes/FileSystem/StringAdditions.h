#pragma once

#include <string>

// Path-string helpers shared by the engine and the helper.

// The string decoded from a NUL-terminated file-system path. Linux paths are
// bytes, so this is the bytes up to the terminator.
std::string stringWithFileSystemRepresentation(const char* path);

// The absolute path with every symbolic link, "." and ".." resolved; the path
// unchanged when it cannot be resolved (for instance, it does not exist).
std::string stringByCanonicalizingPath(const std::string& path);
