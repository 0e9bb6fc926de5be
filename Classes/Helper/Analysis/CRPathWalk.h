#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

// The walk of one analysis: the path, and below it every entry in the
// order the directory listing gives them, each folder before its contents.
// A test decides for every path met, given its status (lstat: a symbolic
// link is never followed, so a link to a folder is never entered):
//   kAddFile     add the file's canonical path to the list;
//   kDoNotEnter  do not walk into this folder.
// A path whose status cannot be read is passed over.
namespace CRPathWalk {

inline constexpr uint32_t kAddFile = 1;
inline constexpr uint32_t kDoNotEnter = 2;

using Test = std::function<uint32_t(const char* path, const struct stat& status)>;

// Appends under listLock (when given). A file whose canonical path cannot be
// formed (it went away, or its name is not UTF-8) is left out.
void walkPath(const char* path, std::vector<std::string>* list, std::mutex* listLock, const Test& test);

bool isValidUTF8(const std::string& text);

}  // namespace CRPathWalk
