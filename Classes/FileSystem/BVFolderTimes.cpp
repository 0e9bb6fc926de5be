/*
 * Puts a folder's modification time back after a group of own changes, provided that nobody else
 * changed the folder in between. Each change runs between beforeOurChange(), which compares the
 * folder's times with those last seen, and afterOurChange(), which notes the new ones. Keepers of
 * the same folder find one shared record through a registry keyed by device and inode, and the
 * last to call restore() sets the time.
 */
#include "BVFolderTimes.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <map>
#include <mutex>
#include <utility>

#include "BVFileManager.h"
#include "FileDescriptor.h"

struct BVFolderTimes::Record {
    FileDescriptor folder;
    std::pair<dev_t, ino_t> key;
    std::mutex changing;  // held across each change of ours
    struct stat original {};
    struct stat lastSeen {};
    bool touchedByOthers = false;
    int users = 0;  // guarded by the registry's lock
};

namespace {

std::mutex registryLock;
// Weak entries: the keepers own the record, and the registry only lets a later keeper find it
// while it is in use.
std::map<std::pair<dev_t, ino_t>, std::weak_ptr<BVFolderTimes::Record>> registry;

bool sameTime(const struct timespec& a, const struct timespec& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool sameAs(const struct stat& now, const struct stat& seen)
{
    return sameTime(now.st_mtim, seen.st_mtim) && sameTime(now.st_ctim, seen.st_ctim);
}


}  // namespace

BVFolderTimes::BVFolderTimes(const std::string& path)
{
    FileDescriptor folder(::open(BVFileManager::folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat status {};
    if (!folder.valid() || ::fstat(folder.get(), &status) != 0) {
        done_ = true;  // nothing to keep
        return;
    }
    const auto key = std::make_pair(status.st_dev, status.st_ino);
    std::lock_guard lock(registryLock);
    record_ = registry[key].lock();
    if (!record_) {
        record_ = std::make_shared<Record>();
        *record_->folder.out() = folder.get();
        *folder.out() = -1;  // the record's now
        record_->key = key;
        record_->original = status;
        record_->lastSeen = status;
        registry[key] = record_;
    }
    ++record_->users;
}

void BVFolderTimes::beforeOurChange()
{
    if (!record_) {
        return;
    }
    // Taken here and given back in afterOurChange(), so the two must run as a pair on one thread.
    record_->changing.lock();
    struct stat now {};
    if (::fstat(record_->folder.get(), &now) != 0 || !sameAs(now, record_->lastSeen)) {
        record_->touchedByOthers = true;
    }
}

void BVFolderTimes::afterOurChange()
{
    if (!record_) {
        return;
    }
    if (::fstat(record_->folder.get(), &record_->lastSeen) != 0) {
        record_->touchedByOthers = true;
    }
    record_->changing.unlock();
}

void BVFolderTimes::keepChanges()
{
    if (record_) {
        std::lock_guard changing(record_->changing);
        // Not cleared again, so it holds for every swap that shares the record.
        record_->touchedByOthers = true;
    }
}

bool BVFolderTimes::restore()
{
    if (done_) {
        return false;
    }
    done_ = true;
    std::lock_guard lock(registryLock);
    if (--record_->users > 0) {
        return false;  // the last swap in the folder puts its time back
    }
    registry.erase(record_->key);
    std::lock_guard changing(record_->changing);
    struct stat now {};
    if (record_->touchedByOthers || ::fstat(record_->folder.get(), &now) != 0 || !sameAs(now, record_->lastSeen) ||
        sameTime(now.st_mtim, record_->original.st_mtim)) {
        // A folder whose modification time did not move is left alone as well: setting it would
        // still change the status-change time.
        return false;
    }
    const struct timespec times[2] = {{0, UTIME_OMIT}, record_->original.st_mtim};
    // Refused where the folder is not ours (EPERM): it then shows the change.
    return ::futimens(record_->folder.get(), times) == 0;
}
