#include "BVHFSUncompressor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "BVFileUsage.h"
#include "FileDescriptor.h"
#include "BVHFSCompressedImageReader.h"
#include "BVHFSCompressionStructsHelper.h"
#include "BVSparseFileWriter.h"
#include "HFSCompression.h"
#include "HFSFileLayer.h"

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
    BVFileAttributes attributes;
    bool haveAttributes = false;
    std::string W = P;
    if (exists) {
        mode = destination.st_mode & 07777;
        haveAttributes = BVFileManager::attributesOfItemAtPath(P, attributes);
        W = BVFileManager::getTemporaryFileNameBasedOnExistingPath(P);
    }
    const bool separate = W != P;

    // The source examined, and every descriptor opened on it, must be the
    // same file: a file swapped in meanwhile is never touched.
    struct stat source {};
    const bool sourceExists = ::lstat(S.c_str(), &source) == 0;
    auto isSource = [&](int fd) {
        struct stat st {};
        return sourceExists && ::fstat(fd, &st) == 0 && st.st_dev == source.st_dev && st.st_ino == source.st_ino;
    };
    int lock = -1;
    files.openLocked(S, O_RDONLY | O_NONBLOCK, 0, lock);  // goes on without the lock
    int fork = -1;
    int output = -1;
    struct stat outputIdentity {};
    bool success = false;

    [&] {
        if (lock >= 0 && !isSource(lock)) {
            return;
        }
        // The flag stays set while the blocks are read: this file layer
        // reads a fork whatever the flag says, and a flag cleared by an
        // expansion that is then killed would leave a file every tool takes
        // for an empty plain one.
        if (!HFSCompression::isFileUFCompressed(S) && !_ignoreCompressionFlag) {
            setEngineError(error, 705, P);
            return;
        }
        if (files.openResourceFork(S, O_RDONLY | O_NOFOLLOW, 0, fork) != 0 || !isSource(fork)) {
            return;
        }
        // The expanded contents stay the owner's alone until they take the
        // file's place (see the replacement of a compressed file).
        if (BVFileManager::createReplacementFile(W, separate ? 0600 : mode, output, separate) != 0 ||
            ::fstat(output, &outputIdentity) != 0) {
            return;
        }
        // Only an image that decodes to exactly the size its header states
        // is expanded; anything else is damaged and stays as it is.
        std::optional<uint64_t> statedSize;
        BVHFSCompressedImageReader reader;
        if (int failure = BVHFSCompressedImageReader::statedSizeOf(S, statedSize);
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
        // A recovered file gets its flag here: from now on it is a whole
        // compressed file even if the rename below fails.
        HFSCompression::setFile(S, true);
        // Every attribute must come along: the expanded file replaces the
        // only copy of them.
        if (!BVFileManager::copyExtendedAttributesFrom(S, W,
                                                       {"com.brisvalenton.cramble.exclude",
                                                        "com.brisvalenton.cramble.signature",
                                                        HFSFileLayer::kResourceForkAttribute, "com.apple.decmpfs"})) {
            return;
        }
        BVFileAttributes ownerOnly = attributes;
        ownerOnly.permissions &= 0700;
        if (separate && (files.copyAccessAttributes(P, W) != 0 ||
                         (haveAttributes && BVFileManager::applyAttributes(ownerOnly, output) != 0))) {
            return;
        }
        // The expanded bytes and attributes reach the disk before they
        // replace the image.
        if (files.syncDescriptor(output) != 0) {
            return;
        }
        if (separate) {
            bool writer = false;
            BVFileUsage::isFileOpen(P, &writer, true);
            if (writer || ::fchmod(output, haveAttributes ? attributes.permissions : mode) != 0) {
                return;
            }
            int swapError = files.exchangePaths(W, P);
            const bool exchanged = swapError == 0;
            if (swapError == EINVAL || swapError == ENOSYS || swapError == ENOTSUP) {
                swapError = files.renamePath(W, P);
            }
            if (swapError != 0) {
                return;
            }
            if (exchanged) {
                // W now holds what was at P: it must be the file examined.
                struct stat former {};
                if (::lstat(W.c_str(), &former) != 0 || former.st_dev != destination.st_dev ||
                    former.st_ino != destination.st_ino) {
                    files.exchangePaths(W, P);
                    return;
                }
                files.removePath(W);
            }
            files.syncDirectoryOf(P);
            files.syncDirectoryOf(W);
        }
        if (haveAttributes) {
            BVFileManager::setAttributes(attributes, P);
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
    if (output >= 0) {
        ::close(output);
    }
    if (lock >= 0) {
        ::close(lock);
    }
    if (outputIdentity.st_ino != 0 && (separate || !success)) {
        struct stat st {};
        if (::lstat(W.c_str(), &st) == 0 && st.st_dev == outputIdentity.st_dev && st.st_ino == outputIdentity.st_ino) {
            files.removePath(W);
        }
    }
    return success;
}
