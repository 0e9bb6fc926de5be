/*
 * Keeps a mutex-guarded table of failed files keyed by device and inode, so a renamed file is
 * still matched. A lookup compares the stored size and times with the caller's status and drops an
 * entry that no longer holds.
 */
#include "CRFailedFiles.h"

CRFailedFiles& CRFailedFiles::shared()
{
    static CRFailedFiles* files = new CRFailedFiles;
    return *files;
}

bool CRFailedFiles::same(const State& state, const struct stat& status)
{
    return state.size == status.st_size && state.modified.tv_sec == status.st_mtim.tv_sec &&
           state.modified.tv_nsec == status.st_mtim.tv_nsec && state.changed.tv_sec == status.st_ctim.tv_sec &&
           state.changed.tv_nsec == status.st_ctim.tv_nsec;
}

void CRFailedFiles::rememberFailure(const std::string& path, double now)
{
    struct stat status {};
    // Describes a link itself, and runs before the lock so that a slow disk holds up no other
    // thread.
    if (::lstat(path.c_str(), &status) != 0) {
        return;
    }
    std::lock_guard lock(mutex_);
    if (failed_.size() >= kMaximumEntries) {
        // Old entries go first; a file dropped here is only tried once more.
        for (auto it = failed_.begin(); it != failed_.end();) {
            it = now - it->second.when >= kRetryAfter ? failed_.erase(it) : std::next(it);
        }
        // Still full, so nothing had expired: the lowest identity goes, not the oldest entry.
        if (failed_.size() >= kMaximumEntries) {
            failed_.erase(failed_.begin());
        }
    }
    failed_[Identity{status.st_dev, status.st_ino}] = State{status.st_size, status.st_mtim, status.st_ctim, now};
}

bool CRFailedFiles::hasFailed(const struct stat& status, double now)
{
    std::lock_guard lock(mutex_);
    const auto found = failed_.find(Identity{status.st_dev, status.st_ino});
    if (found == failed_.end()) {
        return false;
    }
    // With 43200, a failure remembered at 1000 holds until just before 44200.
    if (!same(found->second, status) || now - found->second.when >= kRetryAfter) {
        failed_.erase(found);
        return false;
    }
    return true;
}

void CRFailedFiles::forgetAll()
{
    std::lock_guard lock(mutex_);
    failed_.clear();
}

size_t CRFailedFiles::count()
{
    std::lock_guard lock(mutex_);
    return failed_.size();
}
