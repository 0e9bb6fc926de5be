/*
 * Keeps a list of folder paths in a property-list file that two processes may change. Adding and
 * removing both pass a small edit to one routine, which takes an exclusive file lock, reads the
 * list afresh, applies the edit and writes the file only if the edit altered something. Lookups
 * read the file without the lock, so their answer can be out of date by the time it is used.
 */
#include "CRPendingExpansions.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

#include "CRUtil.h"
#include "FileDescriptor.h"
#include "PropertyList.h"

namespace {

constexpr const char* kListName = "expansions.plist";
constexpr const char* kLockName = "expansions.lock";

std::vector<std::string> readList()
{
    // A file that cannot be read, or that does not hold a list of strings, counts as an empty
    // list.
    const auto file = PropertyList::readFile(CRPendingExpansions::listPath());
    const auto strings = file ? file->strings() : std::nullopt;
    return strings.value_or(std::vector<std::string>());
}

// Reads the list, lets change alter it, and writes it back when it did,
// all under the lock.
bool change(const std::function<bool(std::vector<std::string>&)>& alter, CRError* error)
{
    const std::string folder = CRUtil::applicationSupportFolder();
    if (folder.empty()) {
        CRError::set(error, CRError::kHelperDomain, 0, "there is no application-support folder");
        return false;
    }
    const std::string lockPath = folder + "/" + kLockName;
    // Closing this descriptor releases the lock, so it has to stay open until the list is written.
    // O_NOFOLLOW makes the open fail when the lock's own name is a symbolic link.
    FileDescriptor lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock.valid() || ::flock(lock.get(), LOCK_EX) != 0) {
        CRError::set(error, CRError::kHelperDomain, errno, lockPath + ": " + std::strerror(errno));
        return false;
    }
    std::vector<std::string> list = readList();
    // An edit with nothing to do is a success without a write: adding a listed folder or removing
    // an unlisted one answers true.
    if (!alter(list)) {
        return true;
    }
    return PropertyList::stringList(list).writeFile(CRPendingExpansions::listPath(), error);
}

}  // namespace

std::string CRPendingExpansions::listPath()
{
    const std::string folder = CRUtil::applicationSupportFolder();
    return folder.empty() ? std::string() : folder + "/" + kListName;
}

std::vector<std::string> CRPendingExpansions::folders()
{
    return listPath().empty() ? std::vector<std::string>() : readList();
}

bool CRPendingExpansions::contains(const std::string& folder)
{
    const auto list = folders();
    return std::find(list.begin(), list.end(), folder) != list.end();
}

bool CRPendingExpansions::add(const std::string& folder, CRError* error)
{
    return change(
        [&](std::vector<std::string>& list) {
            if (std::find(list.begin(), list.end(), folder) != list.end()) {
                return false;
            }
            list.push_back(folder);
            return true;
        },
        error);
}

bool CRPendingExpansions::remove(const std::string& folder, CRError* error)
{
    return change(
        [&](std::vector<std::string>& list) {
            // Erasing the first match is enough, because add never lists a path twice.
            const auto found = std::find(list.begin(), list.end(), folder);
            if (found == list.end()) {
                return false;
            }
            list.erase(found);
            return true;
        },
        error);
}
