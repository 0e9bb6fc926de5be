#include "BVFileSwap.h"

#include <cerrno>
#include <cstring>

#include "BVFileManager.h"
#include "BVFileUsage.h"
#include "HFSFileLayer.h"
#include "SystemLog.h"

namespace {

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

constexpr const char* kNotOurs = "A file that is not the one examined was displaced while swapping";

}  // namespace

BVFileSwap::BVFileSwap(std::string path, int examined, std::string replacementName, int replacement,
                       bool replacementNamed)
    : path_(std::move(path)), examined_(examined), replacementName_(std::move(replacementName)),
      replacement_(replacement), replacementNamed_(replacementNamed),
      ownFolderTimes_(std::make_unique<BVFolderTimes>(path_)), folderTimes_(ownFolderTimes_.get())
{
    ::fstat(examined_, &examinedIdentity_);
    ::fstat(replacement_, &replacementIdentity_);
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

void BVFileSwap::removeFormer(const std::string& name)
{
    if (!isExamined(name)) {
        return;
    }
    // Never silently: a former file left under a temporary name holds a
    // whole old copy. The next start's sweep (or the next swap of the file)
    // clears it where it can.
    if (int error = folderTimes_->ours([&] { return HFSFileLayer::current().removePath(name); }); error != 0) {
        CRLog("**** Could not remove the former file %s after swapping %s, errno: %d [%s]", name.c_str(),
              path_.c_str(), error, std::strerror(error));
    }
}

void BVFileSwap::removeIfOurReplacement(const std::string& name)
{
    if (isReplacement(name)) {
        folderTimes_->ours([&] { return HFSFileLayer::current().removePath(name); });
    }
}

void BVFileSwap::syncFolderOf(const std::string& name)
{
    if (deferredFolderSyncs_) {
        deferredFolderSyncs_->push_back(name);
    } else {
        HFSFileLayer::current().syncDirectoryOf(name);
    }
}

std::string BVFileSwap::keepBeside(const std::string& from, const char* why)
{
    folderTimes_->keepChanges();
    return BVFileManager::keepBesideFile(from, path_, why);
}

BVFileSwap::Outcome BVFileSwap::swap(const std::function<void(Point)>& reached)
{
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
        if (int error = folderTimes_->ours([&] { return BVFileManager::nameReplacement(replacement_, W); });
            error != 0) {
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
    if (!isExamined(W) || writerCameIn()) {
        return undo();
    }
    syncFolderOf(P);
    syncFolderOf(W);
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
    syncFolderOf(P);
    syncFolderOf(D);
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
