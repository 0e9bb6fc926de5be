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
#include "FileDescriptor.h"
#include "BVHFSCompressedImageReader.h"
#include "BVHFSCompressionStructsHelper.h"
#include "BVSparseFileWriter.h"
#include "HFSCompression.h"
#include "HFSFileLayer.h"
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

bool BVHFSUncompressor::expandTo(const std::string& P, const BVFileAttributes*, CRError* error,
                                 uint64_t* compressedSize, uint64_t* uncompressedSize)
{
    HFSFileLayer& files = HFSFileLayer::current();
    const std::string& S = sourcePath_;

    // The destination's own attributes are re-applied; for the in-place
    // expansion they are the caller's too.
    struct stat destination {};
    const bool exists = ::lstat(P.c_str(), &destination) == 0;
    mode_t mode = 0755;
    std::string W = P;
    if (exists) {
        mode = destination.st_mode & 07777;
        W = BVFileManager::getTemporaryFileNameBasedOnExistingPath(P);
    }
    const bool separate = W != P;

    // The source examined, and every descriptor opened on it, must be the
    // same file: a file swapped in meanwhile is never touched. Everything
    // read from it or applied to it goes through the examined descriptor.
    struct stat source {};
    const bool sourceExists = ::lstat(S.c_str(), &source) == 0;
    auto isSource = [&](int fd) {
        struct stat st {};
        return sourceExists && ::fstat(fd, &st) == 0 && st.st_dev == source.st_dev && st.st_ino == source.st_ino;
    };
    int lock = -1;
    if (files.openLocked(S, O_RDONLY | O_NONBLOCK, 0, lock) != 0) {
        lock = ::open(S.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);  // goes on without the lock
    }
    int fork = -1;
    int output = -1;
    bool outputNamed = true;
    struct stat outputIdentity {};
    bool success = false;

    [&] {
        if (lock < 0 || !isSource(lock)) {
            return;
        }
        // The flag stays set while the blocks are read: this file layer
        // reads a fork whatever the flag says, and a flag cleared by an
        // expansion that is then killed would leave a file every tool takes
        // for an empty plain one.
        // Its flags, and its status as the kernel has it (the fork's bytes
        // counted), to tell later whether anything changed.
        HFSFileLayer::Status examined;
        if (files.statusOfDescriptor(lock, examined) != 0 || ::fstat(lock, &examined.st) != 0) {
            return;
        }
        // What the bytes hold now: the old image only while nothing wrote
        // them behind the layout's back.
        BVCompressedFileCheck::Result checked;
        if (BVCompressedFileCheck::check(lock, examined.st, checked, expandStrippedCopy_) != 0) {
            setEngineError(error, 700, P);
            return;
        }
        using Kind = BVCompressedFileCheck::Kind;
        foundKind_ = checked.kind;
        const bool compressed = examined.flags & HFSFileLayer::kUFCompressed;
        switch (checked.kind) {
        case Kind::Plain: setEngineError(error, 705, P); return;
        case Kind::Damaged: setEngineError(error, 706, P); return;
        case Kind::Compressed:
            if (repairOnly_) {
                return;  // intact: nothing to repair
            }
            [[fallthrough]];
        case Kind::Appended:
        case Kind::Rewritten:
            if (!compressed && !_ignoreCompressionFlag) {
                setEngineError(error, 705, P);
                return;
            }
            break;
        case Kind::StrippedCopy:
            // Another image copied over a file with the layout is that
            // file's copy; a plain file only when the caller asks.
            if (!examined.hasResourceFork && !expandStrippedCopy_) {
                setEngineError(error, 705, P);
                return;
            }
            break;
        }
        if (checked.kind == Kind::Rewritten && P == S) {
            // The bytes are the contents already: only the markers go.
            if (!removeLayoutMarkers(lock, examined.flags)) {
                setEngineError(error, 700, P);
                return;
            }
            CRLog("%s was rewritten by a program that does not know its compression: kept as written", P.c_str());
            if (compressedSize) {
                *compressedSize = 0;
            }
            if (uncompressedSize) {
                *uncompressedSize = checked.contentSize;
            }
            success = true;
            return;
        }
        int source = lock;
        if (examined.hasResourceFork) {
            if (files.openResourceForkOfDescriptor(lock, O_RDONLY, fork) != 0 || !isSource(fork)) {
                return;
            }
            source = fork;
        }
        // The expanded contents stay the owner's alone until they take the
        // file's place (see the replacement of a compressed file).
        const int createError = separate ? BVFileManager::createReplacement(W, 0600, output, outputNamed)
                                         : BVFileManager::createReplacementFile(W, mode, output, false);
        if (createError != 0 || ::fstat(output, &outputIdentity) != 0) {
            return;
        }
        // Only an image that decodes to exactly the size its header states
        // is expanded; anything else is damaged and stays as it is.
        BVSparseFileWriter writer(output);
        uint64_t imageBytes = 0;
        const int failure = BVCompressedFileContents::copy(
            source, checked, [&](const uint8_t* bytes, size_t length) { return writer.write(bytes, length); },
            &imageBytes);
        if (failure == BVCompressedFileContents::kSinkFailed || (failure == 0 && !writer.finish())) {
            return;
        }
        if (failure != 0) {
            setEngineError(error, failure, P);
            return;
        }
        const uint64_t written = writer.length();
        if (fork >= 0) {
            ::close(fork);
            fork = -1;
        }
        const bool markRecovered = checked.kind == Kind::Compressed && !compressed;
        if (!finishExpansion(P, W, lock, examined, output, outputNamed, mode, markRecovered)) {
            return;
        }
        if (checked.kind == Kind::Appended) {
            CRLog("%s was appended to by a program that does not know its compression: expanded with what was "
                  "appended",
                  P.c_str());
        } else if (checked.kind == Kind::StrippedCopy) {
            CRLog("%s held a compressed image without its attributes: expanded from it", P.c_str());
        }
        if (compressedSize) {
            *compressedSize = imageBytes;
        }
        if (uncompressedSize) {
            *uncompressedSize = written;
        }
        success = true;
    }();

    if (fork >= 0) {
        ::close(fork);
    }
    if (outputIdentity.st_ino != 0 && (separate || !success)) {
        struct stat st {};
        if (::lstat(W.c_str(), &st) == 0 && st.st_dev == outputIdentity.st_dev && st.st_ino == outputIdentity.st_ino) {
            files.removePath(W);
        }
    }
    if (output >= 0) {
        ::close(output);
    }
    if (lock >= 0) {
        ::close(lock);
    }
    return success;
}

bool BVHFSUncompressor::finishExpansion(const std::string& P, const std::string& W, int examined,
                                        const HFSFileLayer::Status& examinedStatus, int output, bool outputNamed,
                                        mode_t mode, bool markRecovered)
{
    HFSFileLayer& files = HFSFileLayer::current();
    const bool separate = W != P;
    // A recovered file gets its flag here: from now on it is a whole
    // compressed file even if the swap below does not happen.
    struct stat expected = examinedStatus.st;
    if (markRecovered) {
        files.setFlagsOfDescriptor(examined, examinedStatus.flags | HFSFileLayer::kUFCompressed);
        // Our own change: compare with the file as it is after it.
        struct stat now {};
        if (::fstat(examined, &now) == 0 && now.st_size == expected.st_size &&
            now.st_mtim.tv_sec == expected.st_mtim.tv_sec && now.st_mtim.tv_nsec == expected.st_mtim.tv_nsec) {
            expected = now;
        }
    }
    // Every attribute must come along: the expanded file replaces the only
    // copy of them.
    if (!BVFileManager::copyExtendedAttributesBetweenDescriptors(
            examined, output,
            {"com.brisvalenton.cramble.exclude", "com.brisvalenton.cramble.signature",
             HFSFileLayer::kResourceForkAttribute, "com.apple.decmpfs"})) {
        return false;
    }
    BVFileAttributes attributes;
    const bool haveAttributes = separate && BVFileManager::attributesOfDescriptor(examined, attributes);
    BVFileAttributes ownerOnly = attributes;
    ownerOnly.permissions &= 0700;
    if (separate && (files.copyAccessAttributesOfDescriptor(examined, output) != 0 ||
                     (haveAttributes && BVFileManager::applyAttributes(ownerOnly, output) != 0))) {
        return false;
    }
    // The expanded bytes and attributes reach the disk before they replace
    // the image.
    if (files.syncDescriptor(output) != 0) {
        return false;
    }
    if (!separate) {
        return true;
    }
    // The same discipline as a compression's swap: the lease before the last
    // look, the file unchanged since its image was read, no writer.
    BVFileSwap swap(P, examined, W, output, outputNamed);
    if (!swap.claim()) {
        return false;
    }
    struct stat now {};
    const bool unchanged = ::fstat(examined, &now) == 0 && now.st_size == expected.st_size &&
                           now.st_ctim.tv_sec == expected.st_ctim.tv_sec &&
                           now.st_ctim.tv_nsec == expected.st_ctim.tv_nsec &&
                           now.st_mtim.tv_sec == expected.st_mtim.tv_sec &&
                           now.st_mtim.tv_nsec == expected.st_mtim.tv_nsec && swap.pathNamesExamined();
    if (!unchanged) {
        CRLog("**** File %s modified while expanding, aborting", P.c_str());
        return false;
    }
    if (swap.hasWriter() || ::fchmod(output, haveAttributes ? attributes.permissions : mode) != 0) {
        return false;
    }
    const BVFileSwap::Outcome outcome = swap.swap();
    if (outcome == BVFileSwap::Outcome::Undone) {
        CRLog("**** File %s modified while expanding, aborting", P.c_str());
    }
    if (outcome != BVFileSwap::Outcome::Swapped) {
        return false;
    }
    if (haveAttributes) {
        BVFileManager::applyAttributes(attributes, output);
    }
    return true;
}
