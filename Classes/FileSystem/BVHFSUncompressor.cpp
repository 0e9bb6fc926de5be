#include "BVHFSUncompressor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "BVCompressedFileContents.h"
#include "BVCompressionSignature.h"
#include "BVFileSwap.h"
#include "BVFolderTimes.h"
#include "FileDescriptor.h"
#include "BVHFSCompressedImageReader.h"
#include "BVHFSCompressionStructsHelper.h"
#include "BVSparseFileWriter.h"
#include "HFSCompression.h"
#include "HFSFileLayer.h"
#include "LastFailure.h"
#include "SystemLog.h"

namespace {

void setEngineError(CRError* error, int code, const std::string& path)
{
    switch (code) {
    case 700: CRError::set(error, CRError::kEngineDomain, 700, "Could not read source data"); break;
    case 705:
        CRError::set(error, CRError::kEngineDomain, 705, "Source file is not compressed at " + path);
        break;
    default: CRError::set(error, CRError::kEngineDomain, 706, "Source data cannot be uncompressed"); break;
    }
}

}  // namespace

bool BVHFSUncompressor::expandInPlacePath(const std::string& path, CRError* error, uint64_t* compressedSize,
                                          uint64_t* uncompressedSize, bool ignoreCompressionFlag,
                                          bool expandStrippedCopy)
{
    BVHFSUncompressor expander(path);
    expander.setIgnoreCompressionFlag(ignoreCompressionFlag);
    expander.setExpandStrippedCopy(expandStrippedCopy);
    BVFileAttributes attributes;
    const bool haveAttributes = BVFileManager::attributesOfItemAtPath(path, attributes);
    return expander.expandTo(path, haveAttributes ? &attributes : nullptr, error, compressedSize, uncompressedSize);
}

bool BVHFSUncompressor::repairInPlacePath(const std::string& path, CRError* error, bool expandStrippedCopy,
                                          BVCompressedFileCheck::Kind* found)
{
    BVHFSUncompressor expander(path);
    // A swap cut short and written since is repaired alike.
    expander.setIgnoreCompressionFlag(true);
    expander.setExpandStrippedCopy(expandStrippedCopy);
    expander.setRepairOnly(true);
    const bool repaired = expander.expandTo(path, nullptr, error);
    if (found) {
        *found = expander.foundKind();
    }
    return repaired;
}

bool BVHFSUncompressor::removeLayoutMarkers(int examined, uint32_t flags)
{
    HFSFileLayer& files = HFSFileLayer::current();
    // The flag and the header before the fork, the signature last: a file
    // left half-way still has its fork and reads as a swap cut short, which
    // the next repair judges by its bytes again; never as an intact
    // compressed file.
    if (files.setFlagsOfDescriptor(examined, flags & ~HFSFileLayer::kUFCompressed) != 0) {
        return false;
    }
    if (const int error = files.removeAttributeOfDescriptor(examined, "com.apple.decmpfs");
        error != 0 && error != ENODATA) {
        return false;
    }
    if (files.keepResourceForkAsDataOfDescriptor(examined) != 0) {
        return false;
    }
    if (const int error = files.removeAttributeOfDescriptor(examined, BVCompressionSignature::kAttributeName);
        error != 0 && error != ENODATA) {
        return false;
    }
    return files.syncDescriptor(examined) == 0;
}

BVHFSUncompressor::Pending::~Pending() { release(); }

void BVHFSUncompressor::Pending::release()
{
    // A replacement that never took the file's place goes; a named one only
    // while the name is still ours.
    if (outputIdentity_.st_ino != 0 && (replacementName_ != path_ || !swapped_)) {
        struct stat st {};
        if (::lstat(replacementName_.c_str(), &st) == 0 && st.st_dev == outputIdentity_.st_dev &&
            st.st_ino == outputIdentity_.st_ino) {
            HFSFileLayer::current().removePath(replacementName_);
        }
    }
    outputIdentity_ = {};
    if (output_ >= 0) {
        ::close(output_);
        output_ = -1;
    }
    if (examined_ >= 0) {
        ::close(examined_);
        examined_ = -1;
    }
}

std::unique_ptr<BVHFSUncompressor::Pending> BVHFSUncompressor::prepareInPlacePath(const std::string& path,
                                                                                 CRError* error,
                                                                                 bool ignoreCompressionFlag,
                                                                                 bool expandStrippedCopy)
{
    BVHFSUncompressor expander(path);
    expander.setIgnoreCompressionFlag(ignoreCompressionFlag);
    expander.setExpandStrippedCopy(expandStrippedCopy);
    auto pending = std::make_unique<Pending>();
    if (!expander.prepare(path, *pending, error)) {
        return nullptr;
    }
    return pending;
}

bool BVHFSUncompressor::expandTo(const std::string& P, const BVFileAttributes*, CRError* error,
                                 uint64_t* compressedSize, uint64_t* uncompressedSize)
{
    Pending pending;
    if (!prepare(P, pending, error)) {
        return false;
    }
    if (!pending.finished_) {
        // The expanded bytes and attributes reach the disk before they
        // replace the image.
        if (HFSFileLayer::current().syncDescriptor(pending.output_) != 0 || !swapInPending(pending)) {
            return false;
        }
    }
    if (compressedSize) {
        *compressedSize = pending.compressedSize_;
    }
    if (uncompressedSize) {
        *uncompressedSize = pending.uncompressedSize_;
    }
    return true;
}

void BVHFSUncompressor::logExpanded(const Pending& pending)
{
    using Kind = BVCompressedFileCheck::Kind;
    if (pending.kind_ == Kind::Appended) {
        CRLog("%s was appended to by a program that does not know its compression: expanded with what was "
              "appended",
              pending.path_.c_str());
    } else if (pending.kind_ == Kind::StrippedCopy) {
        CRLog("%s held a compressed image without its attributes: expanded from it", pending.path_.c_str());
    }
}

bool BVHFSUncompressor::prepare(const std::string& P, Pending& pending, CRError* error)
{
    HFSFileLayer& files = HFSFileLayer::current();
    const std::string& S = sourcePath_;
    pending.path_ = P;

    // The destination's own attributes are re-applied; for the in-place
    // expansion they are the caller's too.
    struct stat destination {};
    const bool exists = ::lstat(P.c_str(), &destination) == 0;
    pending.mode_ = 0755;
    pending.replacementName_ = P;
    if (exists) {
        pending.mode_ = destination.st_mode & 07777;
        pending.replacementName_ = BVFileManager::getTemporaryFileNameBasedOnExistingPath(P);
    }

    // The source examined, and every descriptor opened on it, must be the
    // same file: a file swapped in meanwhile is never touched. Everything
    // read from it or applied to it goes through the examined descriptor.
    struct stat source {};
    const bool sourceExists = ::lstat(S.c_str(), &source) == 0;
    int& lock = pending.examined_;
    if (files.openLocked(S, O_RDONLY | O_NONBLOCK, 0, lock) != 0) {
        lock = ::open(S.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);  // goes on without the lock
    }
    struct stat opened {};
    if (lock < 0 || !sourceExists || ::fstat(lock, &opened) != 0 || opened.st_dev != source.st_dev ||
        opened.st_ino != source.st_ino) {
        return false;
    }
    // The flag stays set while the blocks are read: this file layer
    // reads a fork whatever the flag says, and a flag cleared by an
    // expansion that is then killed would leave a file every tool takes
    // for an empty plain one.
    // Its flags, and its status as the kernel has it (the fork's bytes
    // counted), to tell later whether anything changed.
    HFSFileLayer::Status& examined = pending.examinedStatus_;
    if (files.statusOfDescriptor(lock, examined) != 0 || ::fstat(lock, &examined.st) != 0) {
        return false;
    }
    pending.expected_ = examined.st;
    // What the bytes hold now: the old image only while nothing wrote
    // them behind the layout's back.
    BVCompressedFileCheck::Result checked;
    if (BVCompressedFileCheck::check(lock, examined, checked, expandStrippedCopy_) != 0) {
        setEngineError(error, 700, P);
        return false;
    }
    return prepareChecked(pending, checked, error);
}

std::unique_ptr<BVHFSUncompressor::Pending> BVHFSUncompressor::prepareInPlaceExamined(
    const std::string& path, int examined, const HFSFileLayer::Status& status,
    const BVCompressedFileCheck::Result& checked, CRError* error, bool ignoreCompressionFlag, bool expandStrippedCopy)
{
    auto pending = std::make_unique<Pending>();
    pending->examined_ = examined;  // the pending's from here on
    pending->path_ = path;
    if (examined < 0 || !S_ISREG(status.st.st_mode)) {
        return nullptr;
    }
    pending->mode_ = status.st.st_mode & 07777;
    pending->replacementName_ = BVFileManager::getTemporaryFileNameBasedOnExistingPath(path);
    // Locked as an expansion by path locks it; where another holds a lock
    // it goes on without, as that one does.
    HFSFileLayer::current().lockDescriptor(examined, false);
    // The status as the kernel has it: the fork's bytes counted.
    pending->examinedStatus_ = status;
    if (status.hasResourceFork) {
        pending->examinedStatus_.st.st_size = status.resourceForkSize;
    }
    pending->expected_ = pending->examinedStatus_.st;
    BVHFSUncompressor expander(path);
    expander.setIgnoreCompressionFlag(ignoreCompressionFlag);
    expander.setExpandStrippedCopy(expandStrippedCopy);
    if (!expander.prepareChecked(*pending, checked, error)) {
        return nullptr;
    }
    return pending;
}

bool BVHFSUncompressor::prepareChecked(Pending& pending, const BVCompressedFileCheck::Result& checked,
                                       CRError* error)
{
    HFSFileLayer& files = HFSFileLayer::current();
    const std::string& P = pending.path_;
    const std::string& W = pending.replacementName_;
    const bool separate = W != P;
    const int lock = pending.examined_;
    const HFSFileLayer::Status& examined = pending.examinedStatus_;
    using Kind = BVCompressedFileCheck::Kind;
    foundKind_ = checked.kind;
    pending.kind_ = checked.kind;
    const bool compressed = examined.flags & HFSFileLayer::kUFCompressed;
    switch (checked.kind) {
    case Kind::Plain: setEngineError(error, 705, P); return false;
    case Kind::Damaged: setEngineError(error, 706, P); return false;
    case Kind::Compressed:
        if (repairOnly_) {
            return false;  // intact: nothing to repair
        }
        [[fallthrough]];
    case Kind::Appended:
    case Kind::Rewritten:
        if (!compressed && !_ignoreCompressionFlag) {
            setEngineError(error, 705, P);
            return false;
        }
        break;
    case Kind::StrippedCopy:
        // Another image copied over a file with the layout is that
        // file's copy; a plain file only when the caller asks.
        if (!examined.hasResourceFork && !expandStrippedCopy_) {
            setEngineError(error, 705, P);
            return false;
        }
        break;
    }
    if (checked.kind == Kind::Rewritten && P == sourcePath_) {
        // The bytes are the contents already: only the markers go.
        if (!removeLayoutMarkers(lock, examined.flags)) {
            setEngineError(error, 700, P);
            return false;
        }
        CRLog("%s was rewritten by a program that does not know its compression: kept as written", P.c_str());
        pending.uncompressedSize_ = checked.contentSize;
        pending.finished_ = true;
        return true;
    }
    FileDescriptor fork;
    int sourceFd = lock;
    if (examined.hasResourceFork) {
        // The fork of the very file the descriptor holds, read at
        // positions only.
        if (files.resourceForkToReadOfDescriptor(lock, examined, *fork.out()) != 0) {
            return false;
        }
        sourceFd = fork.get();
    }
    // The expanded contents stay the owner's alone until they take the
    // file's place (see the replacement of a compressed file).
    int& output = pending.output_;
    const int createError =
        separate ? BVFileManager::createReplacement(W, 0600, output, pending.outputNamed_, pending.outputIdentity_)
                 : BVFileManager::createReplacementFile(W, pending.mode_, output, false);
    if (createError != 0 || (!separate && ::fstat(output, &pending.outputIdentity_) != 0)) {
        return false;
    }
    // Only an image that decodes to exactly the size its header states
    // is expanded; anything else is damaged and stays as it is.
    BVSparseFileWriter writer(output, pending.outputIdentity_.st_dev);
    uint64_t imageBytes = 0;
    const int failure = BVCompressedFileContents::copy(
        sourceFd, checked, [&](const uint8_t* bytes, size_t length) { return writer.write(bytes, length); },
        &imageBytes);
    if (failure == BVCompressedFileContents::kSinkFailed || (failure == 0 && !writer.finish())) {
        return false;
    }
    if (failure != 0) {
        setEngineError(error, failure, P);
        return false;
    }
    pending.compressedSize_ = imageBytes;
    pending.uncompressedSize_ = writer.length();
    fork.reset();
    const bool markRecovered = checked.kind == Kind::Compressed && !compressed;
    return prepareReplacement(pending, markRecovered);
}

bool BVHFSUncompressor::prepareReplacement(Pending& pending, bool markRecovered)
{
    HFSFileLayer& files = HFSFileLayer::current();
    const int examined = pending.examined_;
    const int output = pending.output_;
    const bool separate = pending.replacementName_ != pending.path_;
    // A recovered file gets its flag here: from now on it is a whole
    // compressed file even if the swap does not happen.
    if (markRecovered) {
        files.setFlagsOfDescriptor(examined, pending.examinedStatus_.flags | HFSFileLayer::kUFCompressed);
        // Our own change: compare with the file as it is after it.
        const struct stat& expected = pending.expected_;
        struct stat now {};
        if (::fstat(examined, &now) == 0 && now.st_size == expected.st_size &&
            now.st_mtim.tv_sec == expected.st_mtim.tv_sec && now.st_mtim.tv_nsec == expected.st_mtim.tv_nsec) {
            pending.expected_ = now;
        }
    }
    // Every attribute must come along: the expanded file replaces the only
    // copy of them. One listing names them all, those granting access too.
    std::vector<std::string> names, accessNames;
    if (files.listAttributesOfDescriptor(examined, names, accessNames) != 0 ||
        !BVFileManager::copyExtendedAttributesBetweenDescriptors(
            examined, output, names,
            {"com.brisvalenton.cramble.exclude", "com.brisvalenton.cramble.signature",
             HFSFileLayer::kResourceForkAttribute, "com.apple.decmpfs"})) {
        return false;
    }
    // The file's attributes as examined (its status then): a change since
    // fails the swap's last look anyway. The replacement's own status is
    // the one read when it was made: nothing but its bytes changed since.
    pending.haveAttributes_ = separate;
    pending.attributes_ = BVFileManager::attributesOfStatus(pending.examinedStatus_.st);
    BVFileAttributes ownerOnly = pending.attributes_;
    ownerOnly.permissions &= 0700;
    if (!separate) {
        return true;
    }
    // An access list copied onto the replacement sets its mode bits too:
    // the status read when it was made no longer tells them.
    if (files.copyAccessAttributesOfDescriptor(examined, output, accessNames) != 0 ||
        BVFileManager::applyAttributes(ownerOnly, output, pending.outputIdentity_, !accessNames.empty()) != 0) {
        return false;
    }
    pending.outputMode_ = ownerOnly.permissions;
    return true;
}

bool BVHFSUncompressor::swapInPending(Pending& pending, std::vector<std::string>* folderSyncs,
                                      BVFolderTimes* folderTimes)
{
    if (pending.finished_) {
        return true;
    }
    const std::string& P = pending.path_;
    if (pending.replacementName_ == P) {
        pending.swapped_ = true;
        logExpanded(pending);
        return true;
    }
    LastFailure::clear();
    const bool swapped = swapIn(pending, folderSyncs, folderTimes);
    if (!swapped) {
        pending.failureError_ = LastFailure::error();
        pending.failureWhat_ = pending.failureError_ != 0 ? LastFailure::what() : LastFailure::lastLogLine();
    }
    return swapped;
}

bool BVHFSUncompressor::swapIn(Pending& pending, std::vector<std::string>* folderSyncs, BVFolderTimes* folderTimes)
{
    const std::string& P = pending.path_;
    // The same discipline as a compression's swap: the lease before the last
    // look, the file unchanged since its image was read, no writer.
    BVFileSwap swap(P, pending.examined_, pending.examinedStatus_.st, pending.replacementName_, pending.output_,
                    pending.outputIdentity_, pending.outputNamed_);
    if (folderSyncs) {
        swap.collectFolderSyncs(*folderSyncs);
    }
    if (folderTimes) {
        swap.shareFolderTimes(*folderTimes);
    }
    if (!swap.claim()) {
        return false;
    }
    const struct stat& expected = pending.expected_;
    struct stat now {};
    const bool unchanged = ::fstat(pending.examined_, &now) == 0 && now.st_size == expected.st_size &&
                           now.st_ctim.tv_sec == expected.st_ctim.tv_sec &&
                           now.st_ctim.tv_nsec == expected.st_ctim.tv_nsec &&
                           now.st_mtim.tv_sec == expected.st_mtim.tv_sec &&
                           now.st_mtim.tv_nsec == expected.st_mtim.tv_nsec && swap.pathNamesExamined();
    if (!unchanged) {
        CRLog("**** File %s modified while expanding, aborting", P.c_str());
        return false;
    }
    // Its final mode, unless it has it already.
    const mode_t mode = pending.haveAttributes_ ? pending.attributes_.permissions : pending.mode_;
    if (swap.hasWriter() || (mode != pending.outputMode_ && ::fchmod(pending.output_, mode) != 0)) {
        return false;
    }
    const BVFileSwap::Outcome outcome = swap.swap();
    if (outcome == BVFileSwap::Outcome::Undone) {
        CRLog("**** File %s modified while expanding, aborting", P.c_str());
    }
    if (outcome != BVFileSwap::Outcome::Swapped) {
        return false;
    }
    // Its owner, mode and times were all set before the swap, and the
    // names changing places changed none of them.
    pending.swapped_ = true;
    logExpanded(pending);
    return true;
}
