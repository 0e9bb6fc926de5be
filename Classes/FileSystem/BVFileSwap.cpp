#include "BVFileSwap.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>

#include "BVFileManager.h"
#include "BVFileUsage.h"
#include "HFSFileLayer.h"
#include "LastFailure.h"
#include "SystemLog.h"

namespace {

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

constexpr const char* kNotOurs = "A file that is not the one examined was displaced while swapping";

}  // namespace

std::set<dev_t> BVFileSwap::flushReplacements(const std::vector<Replacement>& replacements,
                                              const std::function<void(size_t k)>& notDurable)
{
    HFSFileLayer& files = HFSFileLayer::current();
    std::set<dev_t> flushed;
    std::map<dev_t, std::vector<size_t>> byVolume;
    for (size_t k = 0; k < replacements.size(); ++k) {
        struct stat st {};
        LastFailure::clear();
        if (replacements[k].descriptor < 0 ||
            (replacements[k].volume == 0 && ::fstat(replacements[k].descriptor, &st) != 0)) {
            notDurable(k);
            continue;
        }
        byVolume[replacements[k].volume != 0 ? replacements[k].volume : st.st_dev].push_back(k);
    }
    for (const auto& [volume, onVolume] : byVolume) {
        const int error = files.syncFileSystemOf(replacements[onVolume.front()].descriptor);
        if (error == 0) {
            flushed.insert(volume);
            continue;
        }
        // The volume's flush failed (or is not offered): each replacement on
        // its own, and only one that is on disk is swapped.
        CRLog("**** Could not flush the file system of %s at once, errno: %d [%s]; flushing file by file",
              replacements[onVolume.front()].path.c_str(), error, std::strerror(error));
        for (size_t k : onVolume) {
            LastFailure::clear();
            if (files.syncDescriptor(replacements[k].descriptor) != 0) {
                CRLog("**** Could not flush the replacement of %s, aborting", replacements[k].path.c_str());
                notDurable(k);
            }
        }
    }
    return flushed;
}

void BVFileSwap::syncFoldersOnce(const std::vector<std::string>& paths, const std::set<dev_t>& flushedSince)
{
    HFSFileLayer& layer = HFSFileLayer::current();
    // Each folder looked at once, however many of its files were swapped.
    std::set<std::string> folders;
    for (const std::string& path : paths) {
        folders.insert(BVFileManager::folderOf(path));
    }
    std::map<dev_t, std::set<std::string>> byVolume;
    for (const std::string& folder : folders) {
        struct stat st {};
        byVolume[::stat(folder.c_str(), &st) == 0 ? st.st_dev : 0].insert(folder);
    }
    for (const auto& [volume, folders] : byVolume) {
        if (volume != 0 && flushedSince.count(volume)) {
            continue;
        }
        // Many folders on one file system (a tree of one file per folder):
        // one more flush of the file system costs less than a sync of each.
        if (volume != 0 && folders.size() > kFolderSyncsBeforeFlush) {
            const int fd = ::open(folders.begin()->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            const int error = fd < 0 ? errno : layer.syncFileSystemOf(fd);
            if (fd >= 0) {
                ::close(fd);
            }
            if (error == 0) {
                continue;
            }
        }
        for (const std::string& folder : folders) {
            layer.syncDirectoryOf(folder + "/.");
        }
    }
}

BVFileSwap::BVFileSwap(std::string path, int examined, std::string replacementName, int replacement,
                       bool replacementNamed)
    : path_(std::move(path)), examined_(examined), replacementName_(std::move(replacementName)),
      replacement_(replacement), replacementNamed_(replacementNamed), folderTimes_(nullptr)
{
    ::fstat(examined_, &examinedIdentity_);
    ::fstat(replacement_, &replacementIdentity_);
}

BVFileSwap::BVFileSwap(std::string path, int examined, const struct stat& examinedIdentity,
                       std::string replacementName, int replacement, const struct stat& replacementIdentity,
                       bool replacementNamed)
    : path_(std::move(path)), examined_(examined), examinedIdentity_(examinedIdentity),
      replacementName_(std::move(replacementName)), replacement_(replacement),
      replacementIdentity_(replacementIdentity), replacementNamed_(replacementNamed), folderTimes_(nullptr)
{
}

BVFileSwap::~BVFileSwap() { lease_.release(); }

bool BVFileSwap::claim()
{
    switch (lease_.take(examined_)) {
    case ReadLease::Outcome::Held: leased_ = true; return true;
    case ReadLease::Outcome::WriterPresent: return false;
    case ReadLease::Outcome::Unavailable: leased_ = false; return true;
    }
    return false;
}

bool BVFileSwap::writerCameIn() const { return leased_ && !lease_.isHeld(); }

bool BVFileSwap::hasWriter() const
{
    // A lease is granted and stays unbroken only while no process of any
    // user has the file open for writing or mapped writable: it says all the
    // scan of /proc could, and more, without a look at every descriptor of
    // every process.
    if (leased_) {
        return writerCameIn();
    }
    return BVFileUsage::hasWriter(examinedIdentity_.st_dev, examinedIdentity_.st_ino, true);
}

bool BVFileSwap::isExamined(const std::string& name) const
{
    struct stat st {};
    return ::lstat(name.c_str(), &st) == 0 && sameFile(st, examinedIdentity_);
}

bool BVFileSwap::isReplacement(const std::string& name) const
{
    struct stat st {};
    return ::lstat(name.c_str(), &st) == 0 && sameFile(st, replacementIdentity_);
}

bool BVFileSwap::pathNamesExamined() const { return isExamined(path_); }

template <class Change>
int BVFileSwap::changeIn(const std::string& name, Change&& change)
{
    if (BVFileManager::folderOf(name) != BVFileManager::folderOf(path_)) {
        return change();
    }
    return folderTimes_->ours(change);
}

void BVFileSwap::removeFormer(const std::string& name)
{
    if (!isExamined(name)) {
        return;
    }
    // Never silently: a former file left under a temporary name holds a
    // whole old copy. The next start's sweep (or the next swap of the file)
    // clears it where it can.
    if (int error = changeIn(name, [&] { return HFSFileLayer::current().removePath(name); }); error != 0) {
        CRLog("**** Could not remove the former file %s after swapping %s, errno: %d [%s]", name.c_str(),
              path_.c_str(), error, std::strerror(error));
    }
}

void BVFileSwap::removeIfOurReplacement(const std::string& name)
{
    if (isReplacement(name)) {
        changeIn(name, [&] { return HFSFileLayer::current().removePath(name); });
    }
}

std::string BVFileSwap::keepBeside(const std::string& from, const char* why)
{
    folderTimes_->keepChanges();
    return BVFileManager::keepBesideFile(from, path_, why);
}

void BVFileSwap::syncFoldersOf(const std::string& a, const std::string& b)
{
    if (folderSyncs_) {
        folderSyncs_->push_back(a);
        folderSyncs_->push_back(b);
        return;
    }
    HFSFileLayer& files = HFSFileLayer::current();
    files.syncDirectoryOf(a);
    files.syncDirectoryOf(b);
}

BVFileSwap::Outcome BVFileSwap::swap(const std::function<void(Point)>& reached)
{
    if (!folderTimes_) {
        ownFolderTimes_ = std::make_unique<BVFolderTimes>(path_);
        folderTimes_ = ownFolderTimes_.get();
    }
    const Outcome outcome = swapByExchange(reached);
    lease_.release();
    if (folderTimes_ == ownFolderTimes_.get()) {
        folderTimes_->restore();
    }
    return outcome;
}

BVFileSwap::Outcome BVFileSwap::swapByExchange(const std::function<void(Point)>& reached)
{
    HFSFileLayer& files = HFSFileLayer::current();
    const std::string& P = path_;
    const std::string& W = replacementName_;
    if (!replacementNamed_) {
        if (int error = changeIn(W, [&] { return BVFileManager::nameReplacement(replacement_, W); }); error != 0) {
            CRLog("**** Could not name the replacement of %s, errno: %d [%s]", P.c_str(), error, std::strerror(error));
            return Outcome::Failed;
        }
        replacementNamed_ = true;
    }
    int error = folderTimes_->ours([&] { return files.exchangePaths(W, P); });
    if (error == EINVAL || error == ENOSYS || error == ENOTSUP) {
        return swapByMovingAside(reached);
    }
    if (error != 0) {
        CRLog("**** Could not move temporary file %s to final location %s, errno: %u [%s]\n", W.c_str(), P.c_str(),
              unsigned(error), std::strerror(error));
        return Outcome::Failed;
    }
    if (reached) {
        reached(Point::NamesSwapped);
    }
    // What the name held may be another program's newer save, or the file
    // examined with a writer on its way in: either goes back to the name.
    auto undo = [&] {
        if (folderTimes_->ours([&] { return files.exchangePaths(W, P); }) == 0) {
            removeIfOurReplacement(W);
        } else {
            keepBeside(W, kNotOurs);
        }
        return Outcome::Undone;
    };
    // Where the folders are left to the caller to sync, the look for a
    // writer below follows at once and is the one that counts.
    if (!isExamined(W) || (!folderSyncs_ && writerCameIn())) {
        return undo();
    }
    syncFoldersOf(P, W);
    if (reached) {
        reached(Point::Synced);
    }
    // A writer that looked the name up before the exchange meets the lease
    // only now.
    if (writerCameIn()) {
        return undo();
    }
    lease_.release();
    removeFormer(W);
    return Outcome::Swapped;
}

BVFileSwap::Outcome BVFileSwap::swapByMovingAside(const std::function<void(Point)>& reached)
{
    HFSFileLayer& files = HFSFileLayer::current();
    const std::string& P = path_;
    const std::string D = BVFileManager::displacedNameFor(replacementName_);
    struct stat st {};
    if (::lstat(D.c_str(), &st) == 0 && !BVFileManager::removeIfAbandoned(D)) {
        CRLog("**** Could not clear %s to swap %s", D.c_str(), P.c_str());
        return Outcome::Failed;
    }
    // Whatever has the name now moves aside whole, so nothing is lost if it
    // is not the file examined.
    if (int error = folderTimes_->ours([&] { return files.renamePath(P, D); }); error != 0) {
        CRLog("**** Could not move temporary file %s to final location %s, errno: %u [%s]\n",
              replacementName_.c_str(), P.c_str(), unsigned(error), std::strerror(error));
        return Outcome::Failed;
    }
    if (reached) {
        reached(Point::NamesSwapped);
    }
    auto putBack = [&] {
        // Never over a file that took the name meanwhile.
        if (folderTimes_->ours([&] { return files.linkPath(D, P); }) == 0) {
            folderTimes_->ours([&] { return files.removePath(D); });
        } else {
            keepBeside(D, kNotOurs);
        }
        return Outcome::Undone;
    };
    if (!isExamined(D) || writerCameIn()) {
        return putBack();
    }
    if (int error = folderTimes_->ours([&] { return files.linkDescriptor(replacement_, P); }); error != 0) {
        if (error == EEXIST) {
            // A new file took the name in between: it stays, and so does the
            // one examined, beside it.
            keepBeside(D, "A file was saved while swapping");
            return Outcome::Undone;
        }
        CRLog("**** Could not move temporary file %s to final location %s, errno: %u [%s]\n",
              replacementName_.c_str(), P.c_str(), unsigned(error), std::strerror(error));
        putBack();
        return Outcome::Failed;
    }
    if (replacementNamed_) {
        removeIfOurReplacement(replacementName_);
    }
    syncFoldersOf(P, D);
    if (reached) {
        reached(Point::Synced);
    }
    if (writerCameIn()) {
        // The examined file, written to, takes its name back over ours.
        if (folderTimes_->ours([&] { return files.renamePath(D, P); }) != 0) {
            keepBeside(D, kNotOurs);
        }
        return Outcome::Undone;
    }
    lease_.release();
    removeFormer(D);
    return Outcome::Swapped;
}
