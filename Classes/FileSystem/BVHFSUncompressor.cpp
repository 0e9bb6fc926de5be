#include "BVHFSUncompressor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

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
                                          uint64_t* uncompressedSize, bool ignoreCompressionFlag)
{
    BVHFSUncompressor expander(path);
    expander.setIgnoreCompressionFlag(ignoreCompressionFlag);
    BVFileAttributes attributes;
    const bool haveAttributes = BVFileManager::attributesOfItemAtPath(path, attributes);
    return expander.expandTo(path, haveAttributes ? &attributes : nullptr, error, compressedSize, uncompressedSize);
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
        if (!(examined.flags & HFSFileLayer::kUFCompressed) && !_ignoreCompressionFlag) {
            setEngineError(error, 705, P);
            return;
        }
        if (files.openResourceForkOfDescriptor(lock, O_RDONLY, fork) != 0 || !isSource(fork)) {
            return;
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
        std::optional<uint64_t> statedSize;
        BVHFSCompressedImageReader reader;
        if (int failure = BVHFSCompressedImageReader::statedSizeOf(lock, statedSize);
            failure != 0 || (failure = reader.open(fork, statedSize)) != 0) {
            setEngineError(error, failure, P);
            return;
        }
        // Several blocks per write: fewer calls into the file system.
        constexpr size_t kBlocksPerWrite = 16;
        std::vector<uint8_t> blocks(kBlocksPerWrite * BVHFSCompressionStructsHelper::kBlockSize);
        size_t filled = 0;
        BVSparseFileWriter writer(output);
        for (uint32_t k = 0; k < reader.blockCount(); ++k) {
            size_t length = 0;
            if (int failure = reader.readBlock(k, blocks.data() + filled, length); failure != 0) {
                setEngineError(error, failure, P);
                return;
            }
            filled += length;
            if (filled + BVHFSCompressionStructsHelper::kBlockSize > blocks.size() || k + 1 == reader.blockCount()) {
                if (!writer.write(blocks.data(), filled)) {
                    return;
                }
                filled = 0;
            }
        }
        if (!writer.finish()) {
            return;
        }
        const uint64_t written = writer.length();
        ::close(fork);
        fork = -1;
        if (!finishExpansion(P, W, lock, examined, output, outputNamed, mode)) {
            return;
        }
        if (compressedSize) {
            *compressedSize = reader.compressedBytes();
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
                                        mode_t mode)
{
    HFSFileLayer& files = HFSFileLayer::current();
    const bool separate = W != P;
    // A recovered file gets its flag here: from now on it is a whole
    // compressed file even if the swap below does not happen.
    struct stat expected = examinedStatus.st;
    if (!(examinedStatus.flags & HFSFileLayer::kUFCompressed)) {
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
