#include "CRPathWatcher.h"

#include <sys/stat.h>


CRPathWatcher& CRPathWatcher::sharedWatcher()
{
    static CRPathWatcher* watcher = new CRPathWatcher;
    return *watcher;
}

std::shared_ptr<const std::optional<CRPathWatcher::List>> CRPathWatcher::snapshot() const
{
    std::lock_guard lock(snapshotMutex_);
    return watchPaths_;
}

void CRPathWatcher::setWatchPaths(const std::optional<List>& paths)
{
    auto fresh = std::make_shared<const std::optional<List>>(paths);
    {
        std::lock_guard lock(snapshotMutex_);
        watchPaths_.swap(fresh);
    }
    emit watchPathsChanged();
}

std::optional<CRPathWatcher::List> CRPathWatcher::watchPaths() const { return *snapshot(); }

bool CRPathWatcher::folderHoldsPath(const std::string& folder, const std::string& path)
{
    if (folder.empty() || path.compare(0, folder.size(), folder) != 0) {
        return false;
    }
    return path.size() == folder.size() || folder.back() == '/' || path[folder.size()] == '/';
}

std::string CRPathWatcher::watchedPathForPath(const std::string& path) const
{
    const auto list = snapshot();
    if (!list->has_value()) {
        return {};
    }
    for (const std::string& folder : **list) {
        if (folder == path) {
            return folder;
        }
    }
    std::string candidate = path;
    struct stat status {};
    if (::lstat(path.c_str(), &status) == 0 && !S_ISDIR(status.st_mode)) {
        const size_t slash = path.find_last_of('/');
        candidate = slash == std::string::npos ? std::string() : slash == 0 ? "/" : path.substr(0, slash);
    }
    const std::string* best = nullptr;
    for (const std::string& folder : **list) {
        if (folderHoldsPath(folder, candidate) && (!best || folder.size() > best->size())) {
            best = &folder;
        }
    }
    return best ? *best : std::string();
}
