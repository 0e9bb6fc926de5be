/*
 * Translates between a folder's own path, over which a view is mounted, and a path through an open
 * descriptor of the real folder beneath. attachViewHolding() gets the descriptor from the view and
 * attaches it; realPathFor() and ownPathFor() then map either way, and tellViewsOfChanges() passes
 * changes made beneath to the views concerned. One lock guards the map and the retired
 * descriptors, and views are called outside it.
 */
#include "CRRealFolderMap.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "SystemLog.h"
#include "ViewControlSocket.h"
#include "ViewLauncher.h"
#include "ViewMountState.h"

CRRealFolderMap& CRRealFolderMap::shared()
{
    static CRRealFolderMap* map = new CRRealFolderMap;
    return *map;
}

bool CRRealFolderMap::holds(const std::string& folder, const std::string& path)
{
    // The character after the prefix must be a slash, which also keeps descriptors apart:
    // /proc/self/fd/1 does not hold /proc/self/fd/12/x.
    return path.compare(0, folder.size(), folder) == 0 &&
           (path.size() == folder.size() || folder == "/" || path[folder.size()] == '/');
}

// Takes over the descriptor in either case: it is kept, or closed at once when the folder is
// already attached to the same device and inode. The caller must not close it or go on using it.
bool CRRealFolderMap::attach(const std::string& folder, int realFolderFd)
{
    std::lock_guard guard(lock_);
    if (const auto found = byFolder_.find(folder); found != byFolder_.end()) {
        struct stat kept {}, given {};
        if (::fstat(found->second.fd, &kept) == 0 && ::fstat(realFolderFd, &given) == 0 &&
            kept.st_dev == given.st_dev && kept.st_ino == given.st_ino) {
            ::close(realFolderFd);
            return false;
        }
        // Kept open because paths with its number may still be in use; once closed, the number
        // could be given to another file and those paths would lead there.
        retired_.push_back(found->second.fd);
    }
    byFolder_[folder] = {realFolderFd, "/proc/self/fd/" + std::to_string(realFolderFd)};
    return true;
}

void CRRealFolderMap::detach(const std::string& folder)
{
    std::lock_guard guard(lock_);
    if (const auto found = byFolder_.find(folder); found != byFolder_.end()) {
        retired_.push_back(found->second.fd);
        byFolder_.erase(found);
    }
}

bool CRRealFolderMap::isAttached(const std::string& folder) const
{
    std::lock_guard guard(lock_);
    return byFolder_.count(folder) != 0;
}

std::vector<std::string> CRRealFolderMap::attachedFolders() const
{
    std::lock_guard guard(lock_);
    std::vector<std::string> folders;
    for (const auto& [folder, entry] : byFolder_) {
        folders.push_back(folder);
    }
    return folders;
}

std::string CRRealFolderMap::realPathFor(const std::string& path) const
{
    std::lock_guard guard(lock_);
    const std::pair<const std::string, Entry>* best = nullptr;
    // The deepest attached folder wins. With /home/u attached through descriptor 7, /home/u/a
    // becomes /proc/self/fd/7/a; a path under no attached folder is returned unchanged.
    for (const auto& item : byFolder_) {
        if (holds(item.first, path) && (!best || item.first.size() > best->first.size())) {
            best = &item;
        }
    }
    return best ? best->second.real + path.substr(best->first.size()) : path;
}

std::string CRRealFolderMap::ownPathFor(const std::string& path) const
{
    std::lock_guard guard(lock_);
    // Only current entries are searched, so a path through a retired descriptor comes back
    // unchanged.
    for (const auto& [folder, entry] : byFolder_) {
        if (holds(entry.real, path)) {
            return folder + path.substr(entry.real.size());
        }
    }
    return path;
}

int CRRealFolderMap::tellViewOfChange(const std::string& realPath) const
{
    return tellViewsOfChanges({realPath});
}

int CRRealFolderMap::tellViewsOfChanges(const std::vector<std::string>& realPaths) const
{
    // The paths by the view that holds them, in the order given.
    std::vector<std::pair<std::string, std::vector<std::string>>> byView;
    {
        std::lock_guard guard(lock_);
        if (byFolder_.empty()) {
            return 0;
        }
        for (const std::string& realPath : realPaths) {
            for (const auto& [own, entry] : byFolder_) {
                if (!holds(entry.real, realPath)) {
                    continue;
                }
                auto view = std::find_if(byView.begin(), byView.end(), [&](const auto& v) { return v.first == own; });
                if (view == byView.end()) {
                    byView.push_back({own, {}});
                    view = byView.end() - 1;
                }
                // The view gets paths relative to its folder: /proc/self/fd/7/a/b becomes a/b, and
                // the folder itself becomes an empty string.
                view->second.push_back(realPath.size() > entry.real.size() ? realPath.substr(entry.real.size() + 1)
                                                                             : "");
                break;
            }
        }
    }
    // A failing view does not keep the others from being told; the first error is what the caller
    // gets.
    int firstError = 0;
    // Out of the lock: the view answers once the kernel let go.
    for (const auto& [folder, relatives] : byView) {
        const int error = ViewControlSocket::tellChanged(folder, relatives);
        // A view from before trusts the kernel's cache for a second only.
        if (error != 0 && error != EOPNOTSUPP && firstError == 0) {
            firstError = error;
        }
    }
    return firstError;
}

std::string CRRealFolderMap::ownPathsIn(const std::string& text) const
{
    constexpr const char kDescriptors[] = "/proc/self/fd/";
    if (text.find(kDescriptors) == std::string::npos) {
        return text;
    }
    std::lock_guard guard(lock_);
    std::string result;
    size_t from = 0;
    for (size_t at = text.find(kDescriptors); at != std::string::npos; at = text.find(kDescriptors, from)) {
        result.append(text, from, at - from);
        from = at;
        for (const auto& [folder, entry] : byFolder_) {
            const size_t end = at + entry.real.size();
            // The digit test keeps descriptor 7 from matching the start of /proc/self/fd/71.
            if (text.compare(at, entry.real.size(), entry.real) == 0 &&
                (end == text.size() || !std::isdigit(static_cast<unsigned char>(text[end])))) {
                result += folder;
                from = end;
                break;
            }
        }
        // No entry matched, so the prefix is copied as it stands and the search goes on behind it;
        // without this step the loop would find the same place forever.
        if (from == at) {
            result += kDescriptors;
            from = at + sizeof kDescriptors - 1;
        }
    }
    result.append(text, from, std::string::npos);
    return result;
}

bool CRRealFolderMap::resolvedPath(const std::string& path, std::string& resolved) const
{
    // The kernel resolves the path (beneath the view for a real one), and
    // names what it found by the path it has in the file system, which for
    // a file under a view is the folder's own path: mapped back to real.
    const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    char buffer[PATH_MAX];
    const ssize_t length = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buffer, sizeof buffer);
    ::close(fd);
    // readlink adds no terminating null and cuts a long result without an error, so a full buffer
    // counts as a failure.
    if (length <= 0 || size_t(length) >= sizeof buffer || buffer[0] != '/') {
        return false;  // gone meanwhile, or not a file of this namespace
    }
    resolved = realPathFor(std::string(buffer, size_t(length)));
    return true;
}

int CRRealFolderMap::statusOf(const std::string& path, struct stat& status)
{
    constexpr const char kDescriptors[] = "/proc/self/fd/";
    // /proc/self/fd/7 is itself a symbolic link, so stat is needed to reach the folder behind it.
    // For anything deeper, lstat describes the entry itself, links included.
    const bool realRoot = path.rfind(kDescriptors, 0) == 0 &&
                          path.find('/', sizeof kDescriptors - 1) == std::string::npos;
    return realRoot ? ::stat(path.c_str(), &status) : ::lstat(path.c_str(), &status);
}

std::string CRRealFolderMap::attachViewHolding(const std::string& path)
{
    const std::string view = ViewMountState::viewHolding(path);
    if (view.empty() || isAttached(view)) {
        return realPathFor(path);
    }
    int fd = -1;
    if (ViewControlSocket::receiveRealFolder(view, fd) == 0) {
        // Another thread may have attached the view since the check above; attach() then closes
        // the second descriptor if both name the same folder.
        attach(view, fd);
    } else if (ViewMountState::isDeadAt(view)) {
        std::string message;
        if (ViewLauncher::detachLazily(view, &message) != 0) {
            CRLog("Could not detach the dead view of %s: %s", view.c_str(), message.c_str());
        }
    }
    return realPathFor(path);
}

// Closes the retired descriptors too, so no real path handed out earlier may be used after this.
void CRRealFolderMap::resetForTesting()
{
    std::lock_guard guard(lock_);
    for (const auto& [folder, entry] : byFolder_) {
        ::close(entry.fd);
    }
    for (const int fd : retired_) {
        ::close(fd);
    }
    byFolder_.clear();
    retired_.clear();
}
