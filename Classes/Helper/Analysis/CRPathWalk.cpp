/*
 * Walks a folder tree depth first and collects the canonical paths of the entries a test picks.
 * walkPath copies the start path into one buffer, which the recursive walk lengthens and shortens
 * in place on its way down and up. isValidUTF8 keeps out canonical paths that are not proper
 * UTF-8.
 */
#include "CRPathWalk.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>

#include <cstring>

#include "CRRealFolderMap.h"

namespace CRPathWalk {

namespace {

void walk(std::string& path, std::vector<std::string>* list, std::mutex* listLock, const Test& test)
{
    struct stat status {};
    if (CRRealFolderMap::statusOf(path, status) != 0) {
        return;
    }
    const uint32_t verdict = test ? test(path.c_str(), status) : 0;
    // Without a list kAddFile is ignored. With one, the entry ends here even when its path cannot
    // be added, and a folder so marked is not entered.
    if ((verdict & kAddFile) && list) {
        std::string canonical;
        if (CRRealFolderMap::shared().resolvedPath(path, canonical)) {
            if (isValidUTF8(canonical)) {
                if (listLock) {
                    // Held only for the append, not while the path is resolved, so another thread
                    // can use the list during the walk.
                    std::lock_guard lock(*listLock);
                    list->push_back(std::move(canonical));
                } else {
                    list->push_back(std::move(canonical));
                }
            }
        }
        return;
    }
    if (!S_ISDIR(status.st_mode) || (verdict & kDoNotEnter)) {
        return;
    }
    DIR* directory = ::opendir(path.c_str());
    if (!directory) {
        return;
    }
    const size_t length = path.size();
    while (const dirent* entry = ::readdir(directory)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) {
            continue;
        }
        if (length == 0 || path[length - 1] != '/') {
            path += '/';
        }
        path += entry->d_name;
        walk(path, list, listLock, test);
        // Each level must leave the buffer as it got it: from "/a" (length 2) a child makes
        // "/a/b", and cutting back to 2 readies it for the next name.
        path.resize(length);
    }
    ::closedir(directory);
}

}  // namespace

void walkPath(const char* path, std::vector<std::string>* list, std::mutex* listLock, const Test& test)
{
    std::string buffer(path ? path : "");
    // A null path counts as empty and leaves the list untouched.
    if (buffer.empty()) {
        return;
    }
    buffer.reserve(PATH_MAX);
    walk(buffer, list, listLock, test);
}

bool isValidUTF8(const std::string& text)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const size_t size = text.size();
    for (size_t i = 0; i < size;) {
        const unsigned char lead = bytes[i];
        size_t extra;
        uint32_t codePoint;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            extra = 1;
            codePoint = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            extra = 2;
            codePoint = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            extra = 3;
            codePoint = lead & 0x07;
        } else {
            return false;
        }
        if (i + extra >= size) {
            return false;  // cut short
        }
        for (size_t k = 1; k <= extra; ++k) {
            if ((bytes[i + k] & 0xC0) != 0x80) {
                return false;
            }
            // Each following byte adds six bits: E2 82 AC starts with 2, becomes 0x82, then
            // 0x20AC.
            codePoint = (codePoint << 6) | (bytes[i + k] & 0x3F);
        }
        // Overlong forms, surrogates and values past the last code point.
        if ((extra == 1 && codePoint < 0x80) || (extra == 2 && codePoint < 0x800) ||
            (extra == 3 && codePoint < 0x10000) || codePoint > 0x10FFFF ||
            (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
            return false;
        }
        i += extra + 1;
    }
    return true;
}

}  // namespace CRPathWalk
