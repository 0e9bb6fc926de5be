#include "BVFolderTimes.h"

#include <fcntl.h>

namespace {

bool sameTime(const struct timespec& a, const struct timespec& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

std::string folderOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

BVFolderTimes::BVFolderTimes(const std::string& path)
    : folder_(::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
{
    known_ = folder_.valid() && ::fstat(folder_.get(), &original_) == 0;
    lastSeen_ = original_;
}

bool BVFolderTimes::sameAsLastSeen(const struct stat& now) const
{
    return sameTime(now.st_mtim, lastSeen_.st_mtim) && sameTime(now.st_ctim, lastSeen_.st_ctim);
}

void BVFolderTimes::beforeOurChange()
{
    struct stat now {};
    if (!known_ || ::fstat(folder_.get(), &now) != 0 || !sameAsLastSeen(now)) {
        touchedByOthers_ = true;
    }
}

void BVFolderTimes::afterOurChange()
{
    if (known_ && ::fstat(folder_.get(), &lastSeen_) != 0) {
        known_ = false;
    }
}

bool BVFolderTimes::restore()
{
    beforeOurChange();
    if (touchedByOthers_ || sameTime(lastSeen_.st_mtim, original_.st_mtim)) {
        return false;
    }
    const struct timespec times[2] = {{0, UTIME_OMIT}, original_.st_mtim};
    // Refused where the folder is not ours (EPERM): it then shows the change.
    if (::futimens(folder_.get(), times) != 0) {
        return false;
    }
    // Restored once: what follows is nobody's change of ours.
    touchedByOthers_ = true;
    return true;
}
