#include "BVHFSCompressedFileRepresentation.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "BVBlockCodec.h"
#include "BVCompressionPayoff.h"
#include "BVFileManager.h"
#include "FileDescriptor.h"
#include "BVFileUsage.h"
#include "BVHFSCompressedImageReader.h"
#include "BVHFSCompressionStructsHelper.h"
#include "BVHFSUncompressor.h"
#include "BVVolume.h"
#include "HFSCompression.h"
#include "HFSFileLayer.h"
#include "SystemLog.h"
#include "TWXattrMetadataStore.h"

namespace {

using Helper = BVHFSCompressionStructsHelper;
using Step = BVHFSCompressedFileRepresentation::SaveStep;

constexpr const char* kDecmpfsAttribute = "com.apple.decmpfs";
constexpr const char* kForkSuffix = "/..namedfork/rsrc";
constexpr int64_t kSizeLimit = 2145386180;  // 0x7FDFFEC4: the largest image the format holds

std::atomic<bool> g_useSeamlessFileSwitch{true};
std::mutex g_hookMutex;
std::function<void(Step)> g_stepHook;

void reachStep(Step step)
{
    std::function<void(Step)> hook;
    {
        std::lock_guard lock(g_hookMutex);
        hook = g_stepHook;
    }
    if (hook) {
        hook(step);
    }
}

void setEngineError(CRError* error, int code, const char* format, const std::string& path = {})
{
    char text[4096];
    std::snprintf(text, sizeof text, format, path.c_str());
    CRError::set(error, CRError::kEngineDomain, code, text);
}

bool sameTime(const struct timespec& a, const struct timespec& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Makes a file's bytes and attributes durable.
bool syncPath(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool synced = HFSFileLayer::current().syncDescriptor(fd) == 0;
    ::close(fd);
    return synced;
}

// Removes the replacement only while the path still names the file made for
// it: the name is predictable and may lie in a shared folder.
void removeReplacement(const std::string& path, dev_t device, ino_t inode)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && st.st_dev == device && st.st_ino == inode) {
        HFSFileLayer::current().removePath(path);
    }
}

}  // namespace

const char* BVHFSCompressedFileRepresentation::nameOfStep(SaveStep step)
{
    switch (step) {
    case Step::ImageBuilt: return "ImageBuilt";
    case Step::ReplacementCreated: return "ReplacementCreated";
    case Step::ResourceForkWritten: return "ResourceForkWritten";
    case Step::HeaderWritten: return "HeaderWritten";
    case Step::FlagSet: return "FlagSet";
    case Step::AttributesCopied: return "AttributesCopied";
    case Step::ReplacementVerified: return "ReplacementVerified";
    case Step::ReplacementSynced: return "ReplacementSynced";
    case Step::DestinationLocked: return "DestinationLocked";
    case Step::CriticalSectionEntered: return "CriticalSectionEntered";
    case Step::ContentsExchanged: return "ContentsExchanged";
    case Step::HeaderSetOnDestination: return "HeaderSetOnDestination";
    case Step::FlagSetOnDestination: return "FlagSetOnDestination";
    case Step::Renamed: return "Renamed";
    case Step::SwapSynced: return "SwapSynced";
    case Step::CriticalSectionExited: return "CriticalSectionExited";
    case Step::AttributesReapplied: return "AttributesReapplied";
    case Step::Finished: return "Finished";
    }
    return "?";
}

void BVHFSCompressedFileRepresentation::setSaveStepHookForTesting(std::function<void(SaveStep)> hook)
{
    std::lock_guard lock(g_hookMutex);
    g_stepHook = std::move(hook);
}

void BVHFSCompressedFileRepresentation::setUseSeamlessFileSwitch(bool use) { g_useSeamlessFileSwitch = use; }
bool BVHFSCompressedFileRepresentation::useSeamlessFileSwitch() { return g_useSeamlessFileSwitch; }

std::string BVHFSCompressedFileRepresentation::resourceForkPathOf(const std::string& path) { return path + kForkSuffix; }

BVHFSCompressedFileRepresentation::~BVHFSCompressedFileRepresentation() { cleanup(); }

void BVHFSCompressedFileRepresentation::deleteTemporaryCompressedFile()
{
    if (!compressedDataFileName_.empty()) {
        ::unlink(compressedDataFileName_.c_str());
        compressedDataFileName_.clear();
    }
    if (imageLock_ >= 0) {
        ::close(imageLock_);
        imageLock_ = -1;
    }
}

void BVHFSCompressedFileRepresentation::cleanup()
{
    deleteTemporaryCompressedFile();
    decmpfsData_.clear();
    sourcePath_.clear();
}

// ---- Construction ----------------------------------------------------------

std::unique_ptr<BVHFSCompressedFileRepresentation> BVHFSCompressedFileRepresentation::createFromData(
    const std::vector<uint8_t>& data)
{
    auto representation = std::make_unique<BVHFSCompressedFileRepresentation>();
    return representation->initWithData(data) ? std::move(representation) : nullptr;
}

std::unique_ptr<BVHFSCompressedFileRepresentation> BVHFSCompressedFileRepresentation::createFromContentsOfFile(
    const std::string& path, CRError* error)
{
    auto representation = std::make_unique<BVHFSCompressedFileRepresentation>();
    return representation->initWithContentsOfFile(path, error) ? std::move(representation) : nullptr;
}

bool BVHFSCompressedFileRepresentation::initWithContentsOfFile(const std::string& path, CRError* error,
                                                               Delegate* delegate)
{
    HFSFileLayer& files = HFSFileLayer::current();
    HFSFileLayer::Status status;
    if (files.status(path, status) != 0) {
        setEngineError(error, 702, "Could not stat source file at %s", path);
        return false;
    }
    if (S_ISREG(status.st.st_mode) && (status.flags & HFSFileLayer::kUFCompressed)) {
        setEngineError(error, 703, "File at path %s already compressed", path);
        return false;
    }
    // Only a regular file has contents to compress; opening anything else
    // for writing (a device, a FIFO) could itself have effects.
    if (!S_ISREG(status.st.st_mode) && !S_ISLNK(status.st.st_mode)) {
        setEngineError(error, 702, "Could not open source file at %s", path);
        return false;
    }
    // Probe only: nothing stays locked.
    FileDescriptor probe;
    if (files.openLocked(path, O_WRONLY | O_NONBLOCK, 0, *probe.out()) != 0) {
        setEngineError(error, 701, "File at path %s is locked by other process", path);
        return false;
    }
    probe.reset();
    // The stream must read the very file examined above, not a link or a
    // file swapped in since.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat opened {};
    if (fd < 0 || ::fstat(fd, &opened) != 0 || opened.st_dev != status.st.st_dev ||
        opened.st_ino != status.st.st_ino || !S_ISREG(opened.st_mode)) {
        if (fd >= 0) {
            ::close(fd);
        }
        setEngineError(error, 702, "Could not open source file at %s", path);
        return false;
    }
    sourcePath_ = path;
    lastModificationTimeOfPath = status.st.st_ctim;
    sourceDevice_ = status.st.st_dev;
    sourceInode_ = status.st.st_ino;
    BVFileInputStream stream(fd);
    return initWithInputStream(stream, status.st.st_size, error, delegate);
}

bool BVHFSCompressedFileRepresentation::initWithData(const std::vector<uint8_t>& data, CRError* error)
{
    BVDataInputStream stream(data);
    return initWithInputStream(stream, int64_t(data.size()), error, nullptr);
}

bool BVHFSCompressedFileRepresentation::initWithInputStream(BVInputStream& stream, int64_t size, CRError* error,
                                                            Delegate* delegate)
{
    stream.open();
    const bool built = _doInitWithOpenInputStream(stream, size, error, delegate);
    stream.close();
    if (!built) {
        cleanup();
    }
    return built;
}

bool BVHFSCompressedFileRepresentation::_doInitWithOpenInputStream(BVInputStream& stream, int64_t size,
                                                                   CRError* error, Delegate* delegate)
{
    _delegate = delegate;
    sourceSize_ = size;
    numBlocks_ = Helper::blocksRequiredForUncompressedSize(size);
    const int64_t limit = kSizeLimit - 9 * int64_t(numBlocks_);
    if (size < 0 || int64_t(264 + 8 * numBlocks_ + 50) > limit) {
        // Even its empty block table would not fit the format: refuse before
        // allocating a table sized for it.
        setEngineError(error, 704, "Source data cannot be compressed");
        return false;
    }

    FileDescriptor fd;
    compressedDataFileName_ = BVFileManager::createTemporaryFile(fd.out());
    if (compressedDataFileName_.empty()) {
        CRLog("Could not create temporary file to hold compressed data");
        return false;
    }
    imageLock_ = ::dup(fd.get());
    if (imageLock_ >= 0) {
        ::flock(imageLock_, LOCK_EX | LOCK_NB);
    }
    auto header = Helper::createResourceHeader();
    auto blocksHeader = Helper::createBlocksHeader();
    auto blocks = Helper::createPerBlockHeadersForSize(size);
    blockChecksums_.clear();
    blockChecksums_.reserve(numBlocks_);

    bool built = false;
    [&] {
        const off_t firstBlock = off_t(256 + 8 * numBlocks_ + 8);
        if (::lseek(fd.get(), firstBlock, SEEK_SET) != firstBlock) {
            CRLog("Could not seek after header");
            return;
        }
        std::vector<uint8_t> input(Helper::kBlockSize), output(Helper::kBlockSize);
        int64_t delivered = 0;
        for (;;) {
            const ssize_t got = stream.read(input.data(), input.size());
            if (got < 0) {
                const int readError = errno;
                CRLog("Error reading from source file: %d [%s]", readError, std::strerror(readError));
                setEngineError(error, 700, "Could not read source data");
                return;
            }
            if (got == 0) {
                break;
            }
            // The table has room for the declared size only: a source that
            // grew while it was read has changed, and so has one that shrank.
            if (blocksHeader->numBlocks >= numBlocks_) {
                CRLog("Source data is longer than its stated size of %lld bytes", (long long)size);
                return;
            }
            delivered += got;
            const size_t compressedLength =
                BVBlockCodec::compressBlock(input.data(), size_t(got), output.data(), output.size());
            if (compressedLength == 0) {
                setEngineError(error, 704, "Source data cannot be compressed");
                return;
            }
            blockChecksums_.push_back(BVBlockCodec::checksum(input.data(), size_t(got)));
            if (!FileDescriptor::writeAll(fd.get(), output.data(), compressedLength)) {
                CRLog("Could not write to destination file");
                return;
            }
            header->dataSize += uint32_t(compressedLength + 8);
            header->totalSize += uint32_t(compressedLength + 8);
            if (int64_t(header->totalSize) > limit) {
                setEngineError(error, 704, "Source data cannot be compressed");
                return;
            }
            const uint32_t k = blocksHeader->numBlocks;
            blocks[k].size = uint32_t(compressedLength);
            if (k > 0) {
                blocks[k].offset = blocks[k - 1].offset + blocks[k - 1].size;
            }
            blocksHeader->numBlocks++;
        }
        if (delivered != size) {
            CRLog("Source data is shorter than its stated size of %lld bytes", (long long)size);
            return;
        }
        auto footer = Helper::createFooter();
        Helper::flipHFSPlusCmpfEnd(footer.get());
        if (!FileDescriptor::writeAll(fd.get(), footer.get(), sizeof *footer)) {
            CRLog("Could not write footer to file");
            return;
        }
        if (::lseek(fd.get(), 0, SEEK_SET) != 0) {
            CRLog("Could not reseek to initial position");
            return;
        }
        Helper::flipRsrcHead(header.get());
        const bool headerWritten = FileDescriptor::writeAll(fd.get(), header.get(), sizeof *header);
        Helper::flipRsrcHead(header.get());
        if (!headerWritten) {
            CRLog("Could not write resource header to file");
            return;
        }
        if (::lseek(fd.get(), header->headerSize, SEEK_SET) != off_t(header->headerSize)) {
            CRLog("Could not seek to block start");
            return;
        }
        blocksHeader->dataSize = header->dataSize - 4;
        Helper::flipRsrcBlockHead(blocksHeader.get());
        const bool blocksHeaderWritten = FileDescriptor::writeAll(fd.get(), blocksHeader.get(), sizeof *blocksHeader);
        Helper::flipRsrcBlockHead(blocksHeader.get());
        if (!blocksHeaderWritten) {
            CRLog("Could not write blocks header to file");
            return;
        }
        for (uint32_t k = 0; k < blocksHeader->numBlocks; ++k) {
            Helper::flipRsrcBlock(&blocks[k]);
            const bool entryWritten = FileDescriptor::writeAll(fd.get(), &blocks[k], sizeof blocks[k]);
            Helper::flipRsrcBlock(&blocks[k]);
            if (!entryWritten) {
                CRLog("Could not write block header to file");
                return;
            }
        }
        auto decmpfs = Helper::createDecmpfsStructForSize(sourceSize_);
        Helper::flipHFSPlusDecmpfs(decmpfs.get());
        const auto* bytes = reinterpret_cast<const uint8_t*>(decmpfs.get());
        decmpfsData_.assign(bytes, bytes + sizeof *decmpfs);
        built = true;
    }();

    const int descriptor = fd.get();
    if (int closeError = fd.reset(); closeError != 0) {
        CRLog("==> Error closing file with fildes %d: %u [%s]", descriptor, unsigned(closeError),
              std::strerror(closeError));
    }
    if (built) {
        reachStep(Step::ImageBuilt);
    }
    return built;
}

// ---- In-place replacement ---------------------------------------------------

bool BVHFSCompressedFileRepresentation::compressInPlacePath(const std::string& path, CRError* error,
                                                            uint64_t* savedSpace, uint64_t* uncompressedSize,
                                                            Delegate* delegate)
{
    BVHFSCompressedFileRepresentation representation;
    if (!representation.initWithContentsOfFile(path, error, delegate)) {
        return false;
    }
    return representation.saveToHFSCompressedFile(path, error, savedSpace, uncompressedSize);
}

bool BVHFSCompressedFileRepresentation::verifyImageOf(const std::string& path) const
{
    FileDescriptor fork;
    if (HFSFileLayer::current().openResourceFork(path, O_RDONLY | O_NOFOLLOW, 0, *fork.out()) != 0) {
        return false;
    }
    BVHFSCompressedImageReader reader;
    if (reader.open(fork.get(), uint64_t(sourceSize_)) != 0 || reader.blockCount() != blockChecksums_.size()) {
        return false;
    }
    std::vector<uint8_t> output(Helper::kBlockSize);
    int64_t total = 0;
    for (uint32_t k = 0; k < reader.blockCount(); ++k) {
        size_t length = 0;
        if (reader.readBlock(k, output.data(), length) != 0 ||
            BVBlockCodec::checksum(output.data(), length) != blockChecksums_[k] ||
            (k + 1 < reader.blockCount() && length != Helper::kBlockSize)) {
            return false;
        }
        total += int64_t(length);
    }
    return total == sourceSize_;
}

bool BVHFSCompressedFileRepresentation::saveToHFSCompressedFile(const std::string& destination, CRError* error,
                                                                uint64_t* savedSpace, uint64_t* uncompressedSize)
{
    HFSFileLayer& files = HFSFileLayer::current();
    const std::string& P = destination;
    if (uncompressedSize) {
        *uncompressedSize = uint64_t(sourceSize_);
    }

    HFSFileLayer::Status before;
    const int statusError = files.status(P, before);
    const bool exists = statusError == 0;
    // Only a file that is really gone may be made anew; the file this image
    // was built from, gone since, is not brought back.
    if ((!exists && statusError != ENOENT) || (!exists && sourcePath_ == P)) {
        if (!exists && sourcePath_ == P) {
            CRLog("**** File %s modified while compressing, aborting", P.c_str());
        }
        deleteTemporaryCompressedFile();
        return false;
    }
    mode_t mode = 0755;
    blkcnt_t blocksBefore = 0;
    BVFileAttributes attributes;
    bool haveAttributes = false;
    std::string W = P;
    if (exists) {
        if (!S_ISREG(before.st.st_mode)) {
            deleteTemporaryCompressedFile();
            return false;  // only a regular file has contents to replace
        }
        mode = before.st.st_mode & 07777;
        blocksBefore = before.st.st_blocks;
        haveAttributes = BVFileManager::attributesOfItemAtPath(P, attributes);
        W = BVFileManager::getTemporaryFileNameBasedOnExistingPath(P);
    }
    const bool separate = W != P;

    FileDescriptor replacement;
    FileDescriptor destinationLock;
    struct stat replacementIdentity {};
    bool success = false;
    keepReplacement_ = false;

    [&] {
        // A replacement in a shared temporary folder is the owner's alone
        // until the moment it takes the file's place: the file's folder may
        // keep others out where the temporary folder does not.
        if (BVFileManager::createReplacementFile(W, separate ? 0600 : mode, *replacement.out(), separate) != 0 ||
            ::fstat(replacement.get(), &replacementIdentity) != 0) {
            setEngineError(error, 700, "Could not create compressed file at %s", P);
            return;
        }
        reachStep(Step::ReplacementCreated);

        struct stat image {};
        if (::stat(compressedDataFileName_.c_str(), &image) != 0) {
            CRLog("======> compressedDataFile cannot be stated, ignoring file <=======");
            return;
        }
        if (image.st_size == 0) {
            CRLog("======> compressedDataFile has 0 bytes, ignoring file <=======");
            return;
        }
        if (!simpleCopyFile(compressedDataFileName_, resourceForkPathOf(W))) {
            const int copyError = errno;
            CRLog("*** Error creating resource fork when trying to compress: %s, errno: %d [%s]", P.c_str(), copyError,
                  std::strerror(copyError));
            return;
        }
        reachStep(Step::ResourceForkWritten);
        if (!TWXattrMetadataStore::setData(decmpfsData_, kDecmpfsAttribute, W, false, error)) {
            return;
        }
        reachStep(Step::HeaderWritten);
        if (!HFSCompression::setFile(W, true)) {
            return;
        }
        reachStep(Step::FlagSet);

        if (!separate) {
            // A new file made directly at its name: nothing to swap.
            if (!verifyImageOf(W)) {
                CRLog("**** Compressed copy of %s does not match its source, discarding it", P.c_str());
                return;
            }
            syncPath(W);
            files.syncDirectoryOf(W);
            success = true;
            return;
        }
        // W's descriptor stays open, and W locked, until the ending: a sweep
        // of abandoned temporary files must not take it for a leftover.

        if (!BVFileManager::copyExtendedAttributesFrom(P, W)) {
            return;
        }
        // A renamed-in replacement must grant exactly what the file did, and
        // look like it from the first moment it carries the name.
        if (int accessError = files.copyAccessAttributes(P, W); accessError != 0) {
            CRLog("**** Could not carry access attributes of %s over, errno: %d [%s]", P.c_str(), accessError,
                  std::strerror(accessError));
            return;
        }
        if (haveAttributes) {
            BVFileAttributes ownerOnly = attributes;
            ownerOnly.permissions &= 0700;
            if (int attributeError = BVFileManager::applyAttributes(ownerOnly, replacement.get());
                attributeError != 0) {
                CRLog("**** Could not replicate attributes of compressed file %s, error: %s", P.c_str(),
                      std::strerror(attributeError));
                return;
            }
        }
        reachStep(Step::AttributesCopied);
        // Complete now, attributes and all: a replacement that would not
        // free at least one block is not worth swapping in.
        if (!BVCompressionPayoff::replacementPays(blocksBefore, replacement.get())) {
            setEngineError(error, 704, "Source data cannot be compressed");
            return;
        }
        // Only an image that decodes to exactly the source's bytes is ever
        // swapped in.
        if (!verifyImageOf(W)) {
            CRLog("**** Compressed copy of %s does not match its source, leaving the file untouched", P.c_str());
            return;
        }
        reachStep(Step::ReplacementVerified);
        // The replacement's bytes and attributes reach the disk before the
        // swap can make them the file's only copy.
        if (!syncPath(W)) {
            CRLog("**** Could not flush compressed copy of %s, aborting", P.c_str());
            return;
        }
        reachStep(Step::ReplacementSynced);

        if (files.openLocked(P, O_WRONLY | O_NONBLOCK, 0, *destinationLock.out()) != 0) {
            CRLog("**** Could not open destination file %s - locked?", P.c_str());
            return;
        }
        reachStep(Step::DestinationLocked);
        HFSFileLayer::Status now;
        struct stat locked {};
        if (files.status(P, now) != 0 || ::fstat(destinationLock.get(), &locked) != 0) {
            return;
        }
        const bool sameIdentity = locked.st_dev == now.st.st_dev && locked.st_ino == now.st.st_ino &&
                                  now.st.st_dev == before.st.st_dev && now.st.st_ino == before.st.st_ino;
        // Size and modification time too: on file systems with whole-second
        // time stamps a quick rewrite can keep the status-change time.
        const bool examinedHere = sourcePath_ == P;
        const bool changed = !sameTime(now.st.st_ctim, lastModificationTimeOfPath) ||
                             now.st.st_ino != sourceInode_ || now.st.st_dev != sourceDevice_ ||
                             now.st.st_size != sourceSize_ || !sameTime(now.st.st_mtim, before.st.st_mtim);
        if (!sameIdentity || (examinedHere && changed)) {
            CRLog("**** File %s modified while compressing, aborting", P.c_str());
            return;
        }
        struct stat replacementNow {};
        if (::lstat(W.c_str(), &replacementNow) != 0 || replacementNow.st_dev != replacementIdentity.st_dev ||
            replacementNow.st_ino != replacementIdentity.st_ino) {
            CRLog("**** Compressed copy of %s was replaced by another file, aborting", P.c_str());
            return;
        }
        if (!exchangedataCanBeUsedForFileAtCPath(P.c_str()) && now.st.st_nlink > 1) {
            // Renaming over one name would leave the others holding the
            // whole old copy: more space used while a saving is reported.
            CRLog("**** File %s has other hard links, not replacing it", P.c_str());
            return;
        }
        destinationDevice_ = locked.st_dev;
        destinationInode_ = locked.st_ino;
        if (::fchmod(replacement.get(), haveAttributes ? attributes.permissions : mode) != 0) {
            return;
        }
        bool writer = false;
        BVFileUsage::isFileOpen(P, &writer, true);
        if (writer) {
            return;
        }

        willEnterCriticalSection();
        reachStep(Step::CriticalSectionEntered);
        const bool replaced = replaceFileAtDestination(P, W);
        didExitCriticalSection();
        reachStep(Step::CriticalSectionExited);
        if (!replaced) {
            CRLog("Could not replace file %s with compressed copy, aborting", P.c_str());
            return;
        }
        if (haveAttributes) {
            CRError attributeError;
            if (!BVFileManager::setAttributes(attributes, P, &attributeError)) {
                CRLog("**** Could not replicate attributes of compressed file %s, error: %s", P.c_str(),
                      attributeError.description.c_str());
            }
        }
        reachStep(Step::AttributesReapplied);
        destinationLock.reset();
        HFSFileLayer::Status after;
        if (savedSpace && files.status(P, after) == 0 && blocksBefore > after.st.st_blocks) {
            *savedSpace = uint64_t(blocksBefore - after.st.st_blocks) * 512;
        }
        success = true;
    }();

    replacement.reset();
    destinationLock.reset();
    if (separate && !keepReplacement_ && replacementIdentity.st_ino != 0) {
        removeReplacement(W, replacementIdentity.st_dev, replacementIdentity.st_ino);
    }
    if (keepReplacement_) {
        // Out of the way of every sweep of leftover replacement files.
        const std::string kept = W + ".former-contents";
        if (files.renamePath(W, kept) == 0) {
            CRLog("**** The former contents of %s are now in %s", P.c_str(), kept.c_str());
        }
    }
    if (!separate && !success && replacementIdentity.st_ino != 0) {
        removeReplacement(W, replacementIdentity.st_dev, replacementIdentity.st_ino);  // never half-made
    }
    deleteTemporaryCompressedFile();
    if (success) {
        reachStep(Step::Finished);
    }
    return success;
}

bool BVHFSCompressedFileRepresentation::simpleCopyFile(const std::string& source, const std::string& toFile)
{
    HFSFileLayer& files = HFSFileLayer::current();
    FileDescriptor in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.valid()) {
        return false;
    }
    FileDescriptor out;
    const size_t suffix = std::strlen(kForkSuffix);
    int openError;
    if (toFile.size() > suffix && toFile.compare(toFile.size() - suffix, suffix, kForkSuffix) == 0) {
        openError = files.openResourceFork(toFile.substr(0, toFile.size() - suffix), O_RDWR | O_CREAT | O_NOFOLLOW,
                                           0755, *out.out());
    } else {
        openError = files.openLocked(toFile, O_RDWR | O_CREAT, 0755, *out.out());
    }
    if (openError != 0) {
        errno = openError;
        return false;
    }
    std::vector<uint8_t> buffer(1048576);
    for (;;) {
        const ssize_t got = ::read(in.get(), buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return false;
        }
        if (got == 0) {
            return true;
        }
        if (!FileDescriptor::writeAll(out.get(), buffer.data(), size_t(got))) {
            return false;
        }
    }
}

bool BVHFSCompressedFileRepresentation::exchangedataCanBeUsedForFileAtCPath(const char* path) const
{
    return BVVolume::exchangedataSupportedInVolumeForCPath(path) && useSeamlessFileSwitch();
}

bool BVHFSCompressedFileRepresentation::replaceFileAtDestination(const std::string& P, const std::string& W)
{
    HFSFileLayer& files = HFSFileLayer::current();
    if (!exchangedataCanBeUsedForFileAtCPath(P.c_str())) {
        // Swapping the two names, rather than renaming over P, lets the
        // file now under W be checked: if another program replaced P since
        // it was examined (an editor's save), its version comes back.
        int error = files.exchangePaths(W, P);
        const bool exchanged = error == 0;
        if (error == EINVAL || error == ENOSYS || error == ENOTSUP) {
            error = files.renamePath(W, P);  // no exchange of names on this file system
        }
        if (error != 0) {
            CRLog("**** Could not move temporary file %s to final location %s, errno: %u [%s]\n", W.c_str(),
                  P.c_str(), unsigned(error), std::strerror(error));
            return false;
        }
        reachStep(Step::Renamed);
        if (exchanged) {
            struct stat former {};
            const bool isExamined = ::lstat(W.c_str(), &former) == 0 && former.st_dev == destinationDevice_ &&
                                    former.st_ino == destinationInode_;
            if (!isExamined) {
                if (files.exchangePaths(W, P) != 0) {
                    keepReplacement_ = true;  // the other program's version is under W
                    CRLog("**** The former contents of %s are kept in %s", P.c_str(), W.c_str());
                }
                CRLog("**** File %s modified while compressing, aborting", P.c_str());
                return false;
            }
            files.removePath(W);
        }
        // The swap is durable once both folders are.
        files.syncDirectoryOf(P);
        files.syncDirectoryOf(W);
        reachStep(Step::SwapSynced);
        return true;
    }

    HFSFileLayer::Status status;
    if (files.status(W, status) != 0 || files.status(P, status) != 0) {
        return false;
    }
    if (!HFSCompression::setFile(W, false)) {
        files.removePath(W);
        return false;
    }
    if (files.exchangeContents(W, P) != 0) {
        files.removePath(W);
        return false;
    }
    reachStep(Step::ContentsExchanged);
    files.removeAttribute(W, kDecmpfsAttribute, false);
    auto rollBack = [&] {
        if (rollbackIfMalformedFile(P.c_str(), W.c_str())) {
            files.removePath(W);
        } else {
            keepReplacement_ = true;
            CRLog("**** The former contents of %s are kept in %s", P.c_str(), W.c_str());
        }
        return false;
    };
    if (files.getAttribute(P, HFSFileLayer::kResourceForkAttribute, nullptr, false) != 0) {
        CRLog("Resource fork could not be found, rolling back %s", P.c_str());
        return rollBack();
    }
    if (files.setAttribute(P, kDecmpfsAttribute, decmpfsData_.data(), decmpfsData_.size(), false) != 0) {
        CRLog("Could not set decmpfs attribute of in-process file, rolling back");
        return rollBack();
    }
    reachStep(Step::HeaderSetOnDestination);
    if (files.getAttribute(P, HFSFileLayer::kResourceForkAttribute, nullptr, false) != 0 ||
        files.getAttribute(P, kDecmpfsAttribute, nullptr, false) != 0) {
        CRLog("Compression attributes could not be found, rolling back %s", P.c_str());
        return rollBack();
    }
    if (!HFSCompression::setFile(P, true)) {
        CRLog("Could not set decmpfs attribute of in-process file, rolling back");
        return rollBack();
    }
    reachStep(Step::FlagSetOnDestination);
    if (files.status(P, status) == 0 && status.st.st_blocks == 0) {
        CRLog("Malformed file detected, rolling back temporary copy");
        if (files.renamePath(W, P) != 0) {
            keepReplacement_ = true;
            CRLog("**** The former contents of %s are kept in %s", P.c_str(), W.c_str());
        }
        return false;
    }
    syncPath(P);
    reachStep(Step::SwapSynced);
    files.removePath(W);
    return true;
}

bool BVHFSCompressedFileRepresentation::rollbackIfMalformedFile(const char* destination, const char* withTemporaryAt)
{
    if (int error = HFSFileLayer::current().exchangeContents(destination, withTemporaryAt); error != 0) {
        CRLog("**** Could not exchange back, error: %d [%s]", error, std::strerror(error));
        return false;
    }
    return true;
}

void BVHFSCompressedFileRepresentation::willEnterCriticalSection()
{
    if (_delegate) {
        _delegate->compressorWillEnterCriticalSectionForFile(this, sourcePath_);
    }
}

void BVHFSCompressedFileRepresentation::didExitCriticalSection()
{
    if (_delegate) {
        _delegate->compressorDidExitCriticalSectionForFile(this, sourcePath_);
    }
}

// ---- Recovery ---------------------------------------------------------------

bool BVHFSCompressedFileRepresentation::recoverInProcessFileAtPath(const std::string& path, uint64_t withExpectedSize)
{
    HFSFileLayer& files = HFSFileLayer::current();
    HFSFileLayer::Status status;
    bool recovered;
    if (files.status(path, status) != 0) {
        recovered = true;  // gone
    } else if (status.flags & HFSFileLayer::kUFCompressed) {
        recovered = true;  // the swap completed
    } else {
        const bool hasFork = files.getAttribute(path, HFSFileLayer::kResourceForkAttribute, nullptr, false) == 0;
        const bool hasHeader = files.getAttribute(path, kDecmpfsAttribute, nullptr, false) == 0;
        if (!hasFork) {
            recovered = status.st.st_size != 0;  // never swapped: the former contents
        } else {
            if (!hasHeader) {
                auto header = Helper::createDecmpfsStructForSize(int64_t(withExpectedSize));
                Helper::flipHFSPlusDecmpfs(header.get());
                files.setAttribute(path, kDecmpfsAttribute, header.get(), sizeof *header, false);
            }
            recovered = BVHFSUncompressor::expandInPlacePath(path, nullptr, nullptr, nullptr, true);
        }
    }
    // A crash leaves the replacement under its fixed name; once the file is
    // whole again it is only debris.
    if (recovered) {
        const std::string leftover = BVFileManager::getTemporaryFileNameBasedOnExistingPath(path);
        if (leftover != path) {
            BVFileManager::removeIfAbandoned(leftover);
        }
    }
    return recovered;
}
