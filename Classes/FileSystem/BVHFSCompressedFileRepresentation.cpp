/*
 * Builds a compressed image of a file or of data in memory and puts a replacement carrying it in
 * the file's place. An init method reads the source block by block into an image, held in an
 * unnamed temporary file or directly in the replacement's resource fork. prepareSave() completes
 * and verifies the replacement, the caller makes it durable, and commitSave() checks that the file
 * is unchanged and swaps; endSave() clears up after success and failure alike. pending_ holds the
 * state between those calls. The last part repairs a file whose swap was interrupted and sorts out
 * its temporary names.
 */
#include "BVHFSCompressedFileRepresentation.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include "BVBlockCodec.h"
#include "BVCompressionPayoff.h"
#include "BVFileManager.h"
#include "BVFileSwap.h"
#include "BVFolderTimes.h"
#include "FileDescriptor.h"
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

// False forces the swap of names even where the volume could exchange contents. Atomic, as it is
// read and set without a lock.
std::atomic<bool> g_useSeamlessFileSwitch{true};
std::mutex g_hookMutex;
std::function<void(Step)> g_stepHook;

void reachStep(Step step)
{
    // The hook is copied under the lock and called after it is given back, so a hook that installs
    // another hook does not deadlock on g_hookMutex.
    std::function<void(Step)> hook;
    {
        std::lock_guard lock(g_hookMutex);
        hook = g_stepHook;
    }
    if (hook) {
        hook(step);
    }
}

// format may hold one %s at most, which takes the path; a format without one ignores it. Text
// beyond 4095 characters is cut off.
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
    // There is no default case, so a compiler can warn when a new step is left without a name. The
    // "?" below is reached only by a value outside the enumeration.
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
    case Step::BatchFlushed: return "BatchFlushed";
    case Step::BatchRecorded: return "BatchRecorded";
    case Step::BatchSwapped: return "BatchSwapped";
    case Step::BatchFoldersSynced: return "BatchFoldersSynced";
    case Step::BatchReleased: return "BatchReleased";
    }
    return "?";
}

void BVHFSCompressedFileRepresentation::setSaveStepHookForTesting(std::function<void(SaveStep)> hook)
{
    std::lock_guard lock(g_hookMutex);
    g_stepHook = std::move(hook);
}

void BVHFSCompressedFileRepresentation::reachStepForTesting(SaveStep step) { reachStep(step); }

void BVHFSCompressedFileRepresentation::setUseSeamlessFileSwitch(bool use) { g_useSeamlessFileSwitch = use; }
bool BVHFSCompressedFileRepresentation::useSeamlessFileSwitch() { return g_useSeamlessFileSwitch; }

std::string BVHFSCompressedFileRepresentation::resourceForkPathOf(const std::string& path) { return path + kForkSuffix; }

// What one save carries from prepareSave() to commitSave(). At most one exists per representation,
// in pending_, and endSave() destroys it, so references into it must not outlive that call.
struct BVHFSCompressedFileRepresentation::PendingSave {
    std::string P;
    // The replacement's name. It equals P when nothing exists at P, and the new file is then made
    // directly under its final name.
    std::string W;
    // True when W differs from P, that is, when an existing file is to be swapped out. folderTimes
    // is filled only in that case.
    bool separate = false;
    mode_t mode = 0755;
    // Counted in 512-byte units, as st_blocks is. Both the decision whether the replacement pays
    // and the reported saving start from it.
    blkcnt_t blocksBefore = 0;
    HFSFileLayer::Status before;
    FileDescriptor replacement;
    FileDescriptor examined;
    FileDescriptor destinationLock;
    // An inode of 0 means that no replacement was made yet; endSave() then has nothing to remove.
    struct stat replacementIdentity {};
    // The status of the examined file just before its attributes were copied. commitSave()
    // compares its status-change time, so attributes changed after the copy stop the swap.
    struct stat opened {};
    BVFileAttributes attributes;
    bool haveAttributes = false;
    // False while the replacement is an unnamed file. commitSave() gives it the name W just before
    // the swap, so until then closing the descriptor is enough to be rid of it.
    bool replacementNamed = true;
    // Replacing a file changes nothing the user made in its folder: the
    // folder keeps its times (a new file made at P is a change, and shows).
    std::optional<BVFolderTimes> folderTimes;
};

BVHFSCompressedFileRepresentation::BVHFSCompressedFileRepresentation() = default;

BVHFSCompressedFileRepresentation::~BVHFSCompressedFileRepresentation() { cleanup(); }

// The image has no name of its own, so closing imageFd_ is all it takes to drop it. Calling this
// again does nothing.
void BVHFSCompressedFileRepresentation::deleteTemporaryCompressedFile()
{
    compressedDataFileName_.clear();
    if (imageFd_ >= 0) {
        ::close(imageFd_);
        imageFd_ = -1;
    }
}

void BVHFSCompressedFileRepresentation::cleanup()
{
    // The pending save goes first: endSave() works with the replacement's descriptor and names.
    // Each step here tolerates having nothing to do, so the destructor may follow a failed build
    // that already cleaned up.
    abandonSave();
    deleteTemporaryCompressedFile();
    if (builtReplacement_ >= 0) {
        ::close(builtReplacement_);  // without a name: nothing stays behind
        builtReplacement_ = -1;
    }
    builtReplacementName_.clear();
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

// Checks the file, then builds the image from it. What it notes about the source (identity and
// status-change time) is what commitSave() later holds the file against, so these values must come
// from the status taken before the first byte is read.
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
    // Closed before the build starts: a descriptor open for writing, even one of our own, would
    // have the read lease refused later.
    probe.reset();
    // The stream must read the very file examined above, not a link or a
    // file swapped in since.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat opened {};
    // O_NOFOLLOW makes the open fail for a symbolic link, which the type check above let pass. The
    // comparison of device and inode catches a file renamed into place between the status call and
    // this open.
    if (fd < 0 || ::fstat(fd, &opened) != 0 || opened.st_dev != status.st.st_dev ||
        opened.st_ino != status.st.st_ino || !S_ISREG(opened.st_mode)) {
        if (fd >= 0) {
            ::close(fd);
        }
        setEngineError(error, 702, "Could not open source file at %s", path);
        return false;
    }
    sourcePath_ = path;
    // Despite its name this holds the status-change time. commitSave() compares it with the locked
    // file's st_ctim, so a mere change of permissions during the build stops the save too.
    lastModificationTimeOfPath = status.st.st_ctim;
    sourceDevice_ = status.st.st_dev;
    sourceInode_ = status.st.st_ino;
    BVFileInputStream stream(fd);
    // The size is the one from the first status call. A file that grew or shrank since then is
    // noticed while reading, because the block table and the final byte count both rest on this
    // number.
    return initWithInputStream(stream, status.st.st_size, error, delegate);
}

bool BVHFSCompressedFileRepresentation::initWithData(const std::vector<uint8_t>& data, CRError* error)
{
    // Data in memory has no source file, so sourcePath_ stays empty on a fresh object.
    // commitSave() then skips the comparison with the source and checks only that the destination
    // is still the file prepareSave() saw.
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
        // A failed build leaves the object empty: the partial image, the unnamed replacement and
        // the noted source path are all dropped.
        cleanup();
    }
    return built;
}

// Writes the image in two passes over one file. The compressed blocks and the footer go first,
// behind a gap left for the headers; sizes and offsets are known only afterwards, so the resource
// header, the blocks header and the block table are filled into the gap last. The source is thus
// read once and only one block of it is in memory at a time.
bool BVHFSCompressedFileRepresentation::_doInitWithOpenInputStream(BVInputStream& stream, int64_t size,
                                                                   CRError* error, Delegate* delegate)
{
    _delegate = delegate;
    sourceSize_ = size;
    numBlocks_ = Helper::blocksRequiredForUncompressedSize(size);
    // Nine bytes per block are held back from the limit: with 3 blocks it is 2145386180 - 27 =
    // 2145386153. Together with the 8 bytes per table entry below, each block costs 17 bytes here,
    // so a source of more than 126199168 blocks is refused at once.
    const int64_t limit = kSizeLimit - 9 * int64_t(numBlocks_);
    if (size < 0 || int64_t(264 + 8 * numBlocks_ + 50) > limit) {
        // Even its empty block table would not fit the format: refuse before
        // allocating a table sized for it.
        setEngineError(error, 704, "Source data cannot be compressed");
        return false;
    }

    FileDescriptor fd;
    // Building into the replacement is only an attempt. When it cannot be created,
    // builtReplacement_ stays -1 and the image goes to an unnamed temporary file instead.
    if (!buildInto_.empty() && builtReplacement_ < 0) {
        createReplacementToBuildInto();
    }
    if (builtReplacement_ >= 0) {
        // Straight into the replacement's resource fork: no copy later.
        if (HFSFileLayer::current().openResourceForkOfDescriptor(builtReplacement_, O_RDWR | O_TRUNC, *fd.out()) !=
            0) {
            ::close(builtReplacement_);
            // Without a resource fork to write to, this replacement is given up. prepareSave()
            // will make another and copy the image into it.
            builtReplacement_ = -1;
            builtReplacementName_.clear();
        }
    }
    // imageFd_ is a duplicate of fd and keeps the image alive after fd is closed at the end of
    // this method. The size test in prepareSave() and copyImageInto() work through it.
    if ((!fd.valid() && BVFileManager::createUnnamedTemporaryFile(*fd.out()) != 0) ||
        (imageFd_ = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0)) < 0) {
        CRLog("Could not create temporary file to hold compressed data");
        return false;
    }
    // This name leads to the image only inside this process and only while imageFd_ is open.
    compressedDataFileName_ = "/proc/self/fd/" + std::to_string(imageFd_);
    auto header = Helper::createResourceHeader();
    auto blocksHeader = Helper::createBlocksHeader();
    auto blocks = Helper::createPerBlockHeadersForSize(size);
    blockChecksums_.clear();
    blockChecksums_.reserve(numBlocks_);

    bool built = false;
    // The steps run in a lambda so that each early return still passes through the common closing
    // of fd below, with built telling whether the end was reached.
    [&] {
        // The gap depends on the number of blocks: for 3 blocks the first one starts at 256 + 24 +
        // 8 = 288. It cannot be widened later, which is why the loop refuses blocks beyond
        // numBlocks_.
        const off_t firstBlock = off_t(256 + 8 * numBlocks_ + 8);
        if (::lseek(fd.get(), firstBlock, SEEK_SET) != firstBlock) {
            CRLog("Could not seek after header");
            return;
        }
        std::vector<uint8_t> input(Helper::kBlockSize), output(Helper::kBlockSize);
        int64_t delivered = 0;
        for (;;) {
            // Each read becomes one block. A stream must therefore fill the buffer until its data
            // ends: a short block in the middle uses up table entries, and verifyImageOf() accepts
            // a short block only in the last place.
            const ssize_t got = stream.read(input.data(), input.size());
            if (got < 0) {
                // Saved first, because logging may change errno.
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
            // One block answered with 0 refuses the whole source. Nothing is skipped, since the
            // table and the checksums need an entry for each block.
            if (compressedLength == 0) {
                setEngineError(error, 704, "Source data cannot be compressed");
                return;
            }
            // Taken from the very buffer that was compressed, so verifyImageOf() can later compare
            // the decoded blocks with what was read here without opening the source again.
            blockChecksums_.push_back(BVBlockCodec::checksum(input.data(), size_t(got)));
            if (!FileDescriptor::writeAll(fd.get(), output.data(), compressedLength)) {
                CRLog("Could not write to destination file");
                return;
            }
            // The extra 8 bytes stand for the block's table entry: a block compressed to 1000
            // bytes adds 1008 to both sizes.
            header->dataSize += uint32_t(compressedLength + 8);
            header->totalSize += uint32_t(compressedLength + 8);
            // Tested after each block, so a source that compresses badly stops as soon as it
            // passes the limit rather than after all of it was read. The bytes already written go
            // with the image in cleanup().
            if (int64_t(header->totalSize) > limit) {
                setEngineError(error, 704, "Source data cannot be compressed");
                return;
            }
            const uint32_t k = blocksHeader->numBlocks;
            blocks[k].size = uint32_t(compressedLength);
            // Offsets run on from the entry before. With compressed sizes 1000 and 700, the second
            // block lies 1000 and the third 1700 after the first, whose own offset stays as the
            // table was created with.
            if (k > 0) {
                blocks[k].offset = blocks[k - 1].offset + blocks[k - 1].size;
            }
            blocksHeader->numBlocks++;
        }
        // Catches a source that ended early. Without it the header would promise sourceSize_ bytes
        // while the blocks decode to fewer.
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
        // The header is flipped for writing and flipped back at once, because its fields are read
        // again in host order just below (headerSize, dataSize). The blocks header and each table
        // entry are treated the same way; a missing second flip would corrupt the seek or the loop
        // bound.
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
        // Possible only after the loop, since dataSize grew with each block. A data size of 5000
        // in the resource header gives 4996 here.
        blocksHeader->dataSize = header->dataSize - 4;
        Helper::flipRsrcBlockHead(blocksHeader.get());
        const bool blocksHeaderWritten = FileDescriptor::writeAll(fd.get(), blocksHeader.get(), sizeof *blocksHeader);
        Helper::flipRsrcBlockHead(blocksHeader.get());
        if (!blocksHeaderWritten) {
            CRLog("Could not write blocks header to file");
            return;
        }
        // The entries follow the blocks header without a seek, so nothing may be written between
        // the two.
        for (uint32_t k = 0; k < blocksHeader->numBlocks; ++k) {
            Helper::flipRsrcBlock(&blocks[k]);
            const bool entryWritten = FileDescriptor::writeAll(fd.get(), &blocks[k], sizeof blocks[k]);
            Helper::flipRsrcBlock(&blocks[k]);
            if (!entryWritten) {
                CRLog("Could not write block header to file");
                return;
            }
        }
        // Kept in memory in the form it has on disk. prepareSave() sets it on the replacement, and
        // a contents exchange sets the same bytes a second time on the destination.
        auto decmpfs = Helper::createDecmpfsStructForSize(sourceSize_);
        Helper::flipHFSPlusDecmpfs(decmpfs.get());
        const auto* bytes = reinterpret_cast<const uint8_t*>(decmpfs.get());
        decmpfsData_.assign(bytes, bytes + sizeof *decmpfs);
        built = true;
    }();

    // Noted before reset() gives the number up, as the message below needs it. A close error is
    // only logged: the image is read back and verified before any swap.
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
    return compressInPlacePath(path, error, savedSpace, uncompressedSize, delegate, {});
}

bool BVHFSCompressedFileRepresentation::compressInPlacePath(const std::string& path, CRError* error,
                                                            uint64_t* savedSpace, uint64_t* uncompressedSize,
                                                            Delegate* delegate, const AttributesMaker& installedWithIt)
{
    BVHFSCompressedFileRepresentation representation;
    // Must be set before the init call, which decides there where the image is written. The object
    // lives only in this function, so its destructor clears up on the early return.
    representation.buildIntoReplacementFor(path);
    if (!representation.initWithContentsOfFile(path, error, delegate)) {
        return false;
    }
    // The attributes are asked for later, in prepareSave(), after the file's own extended
    // attributes were copied.
    representation.setAttributesToInstall(installedWithIt);
    return representation.saveToHFSCompressedFile(path, error, savedSpace, uncompressedSize);
}

void BVHFSCompressedFileRepresentation::buildIntoReplacementFor(const std::string& path) { buildInto_ = path; }

void BVHFSCompressedFileRepresentation::createReplacementToBuildInto()
{
    const std::string W = BVFileManager::getTemporaryFileNameBasedOnExistingPath(buildInto_);
    // Getting the path itself back means that there is no separate name for a replacement, and so
    // nothing to build into.
    if (W == buildInto_) {
        return;
    }
    // Only a file without a name: a build that fails or a process that dies
    // leaves nothing in the replacement's folder.
    const size_t slash = W.rfind('/');
    // Takes the folder from the name: "/a/b/x" gives "/a/b", "/x" gives "/", and a bare "x" gives
    // the current folder.
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : W.substr(0, slash);
    int fd = -1;
    if (HFSFileLayer::current().createUnnamedFile(folder, 0600, fd) != 0) {
        return;
    }
    // Locked like a named one, so that once named a sweep leaves it be.
    ::flock(fd, LOCK_EX | LOCK_NB);
    ::fchmod(fd, 0600);
    // From here this object owns the descriptor, until prepareSave() moves it into the pending
    // save or cleanup() closes it.
    builtReplacement_ = fd;
    builtReplacementName_ = W;
}

// Reads the image back through the resource fork of fd, decodes each block and compares it with
// the checksum taken from the source. It tests the stored result instead of the writing steps, so
// an error in compressing, writing or copying shows up here in the same way.
bool BVHFSCompressedFileRepresentation::verifyImageOf(int fd) const
{
    FileDescriptor fork;
    if (HFSFileLayer::current().openResourceForkOfDescriptor(fd, O_RDONLY, *fork.out()) != 0) {
        return false;
    }
    BVHFSCompressedImageReader reader;
    reader.setReadAhead(true);  // every block is read
    // The reader gets the source's size to open with, and the number of blocks must match the
    // checksums: a table cut short would otherwise verify with blocks missing.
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
    // The lengths must add up to the source's size, which covers the last block, the one whose
    // length the loop does not test.
    return total == sourceSize_;
}

// The whole save for a single file. A batch calls the two halves itself, with its own flush of all
// replacements in between.
bool BVHFSCompressedFileRepresentation::saveToHFSCompressedFile(const std::string& destination, CRError* error,
                                                                uint64_t* savedSpace, uint64_t* uncompressedSize)
{
    const Prepared prepared = prepareSave(destination, error, uncompressedSize);
    if (prepared != Prepared::Ready) {
        // Finished means that the file was new and is already in place: a success with nothing
        // left to commit.
        return prepared == Prepared::Finished;
    }
    // The replacement's bytes and attributes reach the disk before the
    // swap can make them the file's only copy.
    if (HFSFileLayer::current().syncDescriptor(pending_->replacement.get()) != 0) {
        CRLog("**** Could not flush compressed copy of %s, aborting", destination.c_str());
        endSave(false);
        return false;
    }
    reachStep(Step::ReplacementSynced);
    return commitSave(error, savedSpace);
}

int BVHFSCompressedFileRepresentation::preparedReplacementDescriptor() const
{
    // The descriptor stays the pending save's: callers may sync it but not close it. The -1
    // answered without a save is a value that BVFileSwap::flushReplacements() reports as not
    // durable.
    return pending_ ? pending_->replacement.get() : -1;
}

void BVHFSCompressedFileRepresentation::abandonSave()
{
    if (pending_) {
        endSave(false);
    }
}

// Makes the replacement complete in every respect but its name and final permissions, without
// changing an existing file at the destination. After Ready the caller must make the replacement
// durable and then call commitSave() or abandonSave(). Finished and Failed leave nothing pending.
BVHFSCompressedFileRepresentation::Prepared BVHFSCompressedFileRepresentation::prepareSave(
    const std::string& destination, CRError* error, uint64_t* uncompressedSize)
{
    HFSFileLayer& files = HFSFileLayer::current();
    const std::string& P = destination;
    if (uncompressedSize) {
        *uncompressedSize = uint64_t(sourceSize_);
    }
    // An image serves one save. endSave() drops it along with the save it belonged to, so a second
    // prepareSave() after it needs a new build and otherwise fails at the test of imageFd_ below.
    abandonSave();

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
        return Prepared::Failed;
    }
    if (exists && !S_ISREG(before.st.st_mode)) {
        deleteTemporaryCompressedFile();
        return Prepared::Failed;  // only a regular file has contents to replace
    }
    pending_ = std::make_unique<PendingSave>();
    PendingSave& save = *pending_;
    save.P = P;
    save.W = P;
    save.before = before;
    if (exists) {
        save.mode = before.st.st_mode & 07777;
        save.blocksBefore = before.st.st_blocks;
        // A replacement built in advance is used only when it was built for this very destination;
        // for another one a fresh name is taken and the image is copied.
        save.W = builtReplacement_ >= 0 && buildInto_ == P ? builtReplacementName_
                                                            : BVFileManager::getTemporaryFileNameBasedOnExistingPath(P);
    }
    const std::string& W = save.W;
    save.separate = W != P;
    keepReplacement_ = false;
    destinationDevice_ = 0;
    destinationInode_ = 0;
    // Started before the replacement can appear in the folder, because the times to be put back
    // are those the folder has at this moment.
    if (save.separate) {
        save.folderTimes.emplace(P);
    }
    FileDescriptor& replacement = save.replacement;

    // The lambda answers true only for a replacement that waits for its swap. A new file that is
    // already finished also answers false, and success is what tells it from a failure.
    bool success = false;
    const bool ready = [&] {
        // A replacement in a shared temporary folder is the owner's alone
        // until the moment it takes the file's place: the file's folder may
        // keep others out where the temporary folder does not. It has no
        // name until it needs one, so a killed run leaves nothing.
        const bool built = builtReplacement_ >= 0 && save.separate && builtReplacementName_ == W;
        int createError = 0;
        if (built) {
            *replacement.out() = builtReplacement_;
            // The descriptor now belongs to save.replacement; without this cleanup() would close
            // the same number a second time.
            builtReplacement_ = -1;
            save.replacementNamed = false;
        } else {
            createError = save.separate ? save.folderTimes->ours([&] {
                return BVFileManager::createReplacement(W, 0600, *replacement.out(), save.replacementNamed);
            })
                                        : BVFileManager::createReplacementFile(W, save.mode, *replacement.out(), false);
        }
        // The identity is needed at once: endSave() removes a half-made file only when the name
        // still leads to this device and inode.
        if (createError != 0 || ::fstat(replacement.get(), &save.replacementIdentity) != 0) {
            setEngineError(error, 700, "Could not create compressed file at %s", P);
            return false;
        }
        reachStep(Step::ReplacementCreated);

        struct stat image {};
        if (imageFd_ < 0 || ::fstat(imageFd_, &image) != 0) {
            CRLog("======> compressedDataFile cannot be stated, ignoring file <=======");
            return false;
        }
        if (image.st_size == 0) {
            CRLog("======> compressedDataFile has 0 bytes, ignoring file <=======");
            return false;
        }
        // An image built straight into the fork is already there. For the others copyImageInto()
        // leaves its reason in errno.
        if (!built && !copyImageInto(replacement.get())) {
            const int copyError = errno;
            CRLog("*** Error creating resource fork when trying to compress: %s, errno: %d [%s]", P.c_str(), copyError,
                  std::strerror(copyError));
            return false;
        }
        reachStep(Step::ResourceForkWritten);
        if (int headerError = files.setAttributeOfDescriptor(replacement.get(), kDecmpfsAttribute,
                                                             decmpfsData_.data(), decmpfsData_.size());
            headerError != 0) {
            CRError::set(error, CRError::kXattrDomain, headerError, {});
            return false;
        }
        reachStep(Step::HeaderWritten);
        // The flag comes after the fork and the header, so the file is not marked as compressed
        // before it has what a reader needs. P serves the log message only.
        if (!setCompressedFlag(replacement.get(), true, P)) {
            return false;
        }
        reachStep(Step::FlagSet);

        if (!save.separate) {
            // A new file made directly at its name: nothing to swap.
            if (!verifyImageOf(replacement.get())) {
                CRLog("**** Compressed copy of %s does not match its source, discarding it", P.c_str());
                return false;
            }
            files.syncDescriptor(replacement.get());
            files.syncDirectoryOf(W);
            // Success together with a false answer from the lambda becomes Prepared::Finished
            // below.
            success = true;
            return false;
        }

        // From here on the file is read through the descriptor examined: a
        // file put in its place later is never copied from.
        FileDescriptor& examined = save.examined;
        *examined.out() = ::open(P.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        // The descriptor must refer to the file whose status was taken at the start; otherwise
        // attributes of one file would end up on the contents of another.
        if (!examined.valid() || ::fstat(examined.get(), &save.opened) != 0 ||
            save.opened.st_dev != before.st.st_dev || save.opened.st_ino != before.st.st_ino) {
            CRLog("**** File %s modified while compressing, aborting", P.c_str());
            return false;
        }
        save.haveAttributes = BVFileManager::attributesOfDescriptor(examined.get(), save.attributes);
        if (!BVFileManager::copyExtendedAttributesBetweenDescriptors(examined.get(), replacement.get())) {
            return false;
        }
        if (attributesToInstall_) {
            // Set after the copying above, so an attribute of the same name takes the new value
            // and not the one the file had.
            for (const auto& [name, value] : attributesToInstall_(uint64_t(sourceSize_))) {
                if (files.setAttributeOfDescriptor(replacement.get(), name, value.data(), value.size()) != 0) {
                    return false;
                }
            }
        }
        // A renamed-in replacement must grant exactly what the file did, and
        // look like it from the first moment it carries the name.
        if (int accessError = files.copyAccessAttributesOfDescriptor(examined.get(), replacement.get());
            accessError != 0) {
            CRLog("**** Could not carry access attributes of %s over, errno: %d [%s]", P.c_str(), accessError,
                  std::strerror(accessError));
            return false;
        }
        if (save.haveAttributes) {
            BVFileAttributes ownerOnly = save.attributes;
            // Cuts off group and others for now: 0644 becomes 0600 and 0755 becomes 0700.
            // commitSave() sets the full permissions right before the swap.
            ownerOnly.permissions &= 0700;
            if (int attributeError = BVFileManager::applyAttributes(ownerOnly, replacement.get());
                attributeError != 0) {
                CRLog("**** Could not replicate attributes of compressed file %s, error: %s", P.c_str(),
                      std::strerror(attributeError));
                return false;
            }
        }
        reachStep(Step::AttributesCopied);
        // Complete now, attributes and all: a replacement that would not
        // free at least one block is not worth swapping in.
        if (!BVCompressionPayoff::replacementPays(save.blocksBefore, replacement.get())) {
            setEngineError(error, 704, "Source data cannot be compressed");
            return false;
        }
        // Only an image that decodes to exactly the source's bytes is ever
        // swapped in.
        if (!verifyImageOf(replacement.get())) {
            CRLog("**** Compressed copy of %s does not match its source, leaving the file untouched", P.c_str());
            return false;
        }
        reachStep(Step::ReplacementVerified);
        return true;
    }();
    if (ready) {
        return Prepared::Ready;
    }
    // For a failure this removes the replacement; for a finished new file it only closes
    // descriptors and drops the image.
    endSave(success);
    return success ? Prepared::Finished : Prepared::Failed;
}

// Puts the prepared replacement in place. The order matters: name, open, lease, comparison with
// what was examined, final permissions, look for writers, swap. Each check covers changes up to
// the moment it runs, and the lease, where there is one, covers the time after it. The pending
// save is over when this returns, whatever the result.
bool BVHFSCompressedFileRepresentation::commitSave(CRError* error, uint64_t* savedSpace,
                                                   std::vector<std::string>* folderSyncs)
{
    if (!pending_) {
        return false;
    }
    HFSFileLayer& files = HFSFileLayer::current();
    PendingSave& save = *pending_;
    const std::string& P = save.P;
    const std::string& W = save.W;
    FileDescriptor& replacement = save.replacement;
    FileDescriptor& destinationLock = save.destinationLock;
    const HFSFileLayer::Status& before = save.before;

    const bool success = [&] {
        // The swap needs a name for it; only now does it get one.
        if (!save.replacementNamed) {
            // Goes through the folder's keeper, so the entry made here counts as our own change
            // and does not stop the folder's time from being put back.
            if (save.folderTimes->ours([&] { return BVFileManager::nameReplacement(replacement.get(), W); }) != 0) {
                setEngineError(error, 700, "Could not create compressed file at %s", P);
                return false;
            }
            save.replacementNamed = true;
        }

        // Read-only: a read lease is refused while any descriptor of the
        // file is open for writing, ours included.
        if (files.openLocked(P, O_RDONLY | O_NONBLOCK, 0, *destinationLock.out()) != 0) {
            CRLog("**** Could not open destination file %s - locked?", P.c_str());
            return false;
        }
        reachStep(Step::DestinationLocked);
        BVFileSwap swap(P, destinationLock.get(), W, replacement.get(), save.replacementNamed);
        swap.shareFolderTimes(*save.folderTimes);
        // In a batch the swap only lists the folders it changed; the caller must sync them after
        // its last swap.
        if (folderSyncs) {
            swap.collectFolderSyncs(*folderSyncs);
        }
        // The lease comes before the last look at the file: from now on a
        // writer who opens it is noticed.
        if (!swap.claim()) {
            return false;  // open for writing elsewhere
        }
        HFSFileLayer::Status now;
        struct stat locked {};
        if (files.status(P, now) != 0 || ::fstat(destinationLock.get(), &locked) != 0) {
            return false;
        }
        // Three looks must agree: the descriptor just opened, the name as it is now, and the file
        // prepareSave() started from. A file renamed into place at any point in between breaks one
        // of the two comparisons.
        const bool sameIdentity = locked.st_dev == now.st.st_dev && locked.st_ino == now.st.st_ino &&
                                  now.st.st_dev == before.st.st_dev && now.st.st_ino == before.st.st_ino;
        // Size and modification time too: on file systems with whole-second
        // time stamps a quick rewrite can keep the status-change time.
        const bool examinedHere = sourcePath_ == P;
        // Counts only when the image was built from this same path, as only then do the noted
        // time, identity and size describe the destination.
        const bool changed = !sameTime(locked.st_ctim, lastModificationTimeOfPath) ||
                             locked.st_ino != sourceInode_ || locked.st_dev != sourceDevice_ ||
                             locked.st_size != sourceSize_ || !sameTime(locked.st_mtim, before.st.st_mtim);
        // Covers the time since the attributes were copied, for images from memory as well. A
        // permission or extended attribute changed since then would be lost with the old file.
        const bool metadataChanged = !sameTime(locked.st_ctim, save.opened.st_ctim);
        if (!sameIdentity || (examinedHere && changed) || metadataChanged) {
            CRLog("**** File %s modified while compressing, aborting", P.c_str());
            return false;
        }
        const bool exchangeContents = exchangedataCanBeUsedForFileAtCPath(P.c_str());
        // A contents exchange keeps the file's inode, so its other names go on sharing the new
        // contents. Only the swap of names has to refuse a link count above 1.
        if (!exchangeContents && now.st.st_nlink > 1) {
            // Renaming over one name would leave the others holding the
            // whole old copy: more space used while a saving is reported.
            CRLog("**** File %s has other hard links, not replacing it", P.c_str());
            return false;
        }
        // Noted before the delegate is told of the critical section: the identity of the file
        // about to be displaced, as recovery takes it to tell that file from the replacement.
        destinationDevice_ = locked.st_dev;
        destinationInode_ = locked.st_ino;
        // Done while the replacement still has its temporary name, so the file does not show
        // narrower permissions once it is in place. Without readable attributes the mode from the
        // first status call serves.
        if (::fchmod(replacement.get(), save.haveAttributes ? save.attributes.permissions : save.mode) != 0) {
            return false;
        }
        // With a lease this asks only whether it was broken; without one it scans /proc, which is
        // then the sole protection against a writer that was there already.
        if (swap.hasWriter()) {
            return false;
        }

        // replaceFileAtDestination() works through these members. swap lives on the stack of this
        // lambda, so swap_ is cleared again before the lambda can return.
        swap_ = &swap;
        replacementFd_ = replacement.get();
        destinationFd_ = destinationLock.get();
        replacementNamed_ = save.replacementNamed;
        // No return may come between this call and didExitCriticalSection(), or the delegate would
        // be left believing that the swap is still under way.
        willEnterCriticalSection();
        reachStep(Step::CriticalSectionEntered);
        const bool replaced = replaceFileAtDestination(P, W);
        didExitCriticalSection();
        reachStep(Step::CriticalSectionExited);
        swap_ = nullptr;
        if (!replaced) {
            CRLog("Could not replace file %s with compressed copy, aborting", P.c_str());
            return false;
        }
        // Applied to the file now under the name, through its descriptor: a
        // folder of the path swapped for a link cannot redirect it.
        const int installed = exchangeContents ? destinationLock.get() : replacement.get();
        if (save.haveAttributes) {
            // Only logged: the new file is already in place and holds the right contents, so
            // failing here would report a swap that happened as one that did not.
            if (int attributeError = BVFileManager::applyAttributes(save.attributes, installed);
                attributeError != 0) {
                CRLog("**** Could not replicate attributes of compressed file %s, error: %s", P.c_str(),
                      std::strerror(attributeError));
            }
        }
        reachStep(Step::AttributesReapplied);
        struct stat after {};
        // The saving is measured on the installed file: 200 blocks before and 120 after give 80 *
        // 512 = 40960 bytes. When nothing was gained, the caller's variable is not written.
        if (savedSpace && ::fstat(installed, &after) == 0 && save.blocksBefore > after.st_blocks) {
            *savedSpace = uint64_t(save.blocksBefore - after.st_blocks) * 512;
        }
        destinationLock.reset();
        return true;
    }();
    endSave(success);
    return success;
}

// The single way out of a save. It removes or keeps the replacement, puts the folder's time back,
// closes the descriptors and drops the image, so a representation can save once per build.
void BVHFSCompressedFileRepresentation::endSave(bool success)
{
    if (!pending_) {
        return;
    }
    PendingSave& save = *pending_;
    const std::string& P = save.P;
    const std::string& W = save.W;
    swap_ = nullptr;
    replacementFd_ = -1;
    destinationFd_ = -1;
    save.destinationLock.reset();
    save.examined.reset();
    const struct stat& replacementIdentity = save.replacementIdentity;
    // Set when a contents exchange could not be undone: W then holds the user's former contents
    // and must be kept. The folder has a new entry for good, so its time is not put back.
    if (keepReplacement_) {
        if (save.folderTimes) {
            save.folderTimes->keepChanges();
        }
        BVFileManager::keepBesideFile(W, P, "The former contents could not be put back");
    } else if (replacementIdentity.st_ino != 0 && save.separate) {
        // Runs after a success too. By then the name W is gone or leads to another file, and the
        // identity check inside makes this do nothing.
        save.folderTimes->ours([&] {
            removeReplacement(W, replacementIdentity.st_dev, replacementIdentity.st_ino);  // never half-made
            return 0;
        });
    } else if (replacementIdentity.st_ino != 0 && !success) {
        // Here W is P itself, the new file under its final name, which is why this happens only
        // after a failure.
        removeReplacement(W, replacementIdentity.st_dev, replacementIdentity.st_ino);  // never half-made
    }
    if (save.folderTimes) {
        // After the removals above, so that they are covered as well.
        save.folderTimes->restore();
    }
    // Kept open until now on purpose: while a descriptor refers to the inode its number cannot be
    // given to another file, so the identity compared above was still the replacement's.
    save.replacement.reset();
    // P, W and save refer into this object and must not be used below.
    pending_.reset();
    deleteTemporaryCompressedFile();
    if (success) {
        reachStep(Step::Finished);
    }
}

// The fork is emptied before the copy. An error from opening it is put into errno, as the caller
// reads the reason there for both steps.
bool BVHFSCompressedFileRepresentation::copyImageInto(int replacement) const
{
    FileDescriptor fork;
    if (int openError = HFSFileLayer::current().openResourceForkOfDescriptor(replacement, O_RDWR | O_TRUNC,
                                                                              *fork.out());
        openError != 0) {
        errno = openError;
        return false;
    }
    return FileDescriptor::copyAll(imageFd_, fork.get());
}

bool BVHFSCompressedFileRepresentation::setCompressedFlag(int fd, bool compressed, const std::string& path)
{
    HFSFileLayer& files = HFSFileLayer::current();
    HFSFileLayer::Status status;
    if (files.statusOfDescriptor(fd, status) != 0) {
        return false;
    }
    // Only this one bit is changed and the other flags are written back as they were read. When
    // the bit already has the wanted value, no write is made.
    const uint32_t flags = compressed ? status.flags | HFSFileLayer::kUFCompressed
                                      : status.flags & ~HFSFileLayer::kUFCompressed;
    if (flags == status.flags) {
        return true;
    }
    if (int flagError = files.setFlagsOfDescriptor(fd, flags); flagError != 0) {
        if (compressed) {
            CRLog("Could not set UF_COMPRESSED flag for file %s: %u [%s]", path.c_str(), unsigned(flagError),
                  std::strerror(flagError));
        }
        return false;
    }
    return true;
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
    // A target such as "/a/b/..namedfork/rsrc" means the resource fork of "/a/b", which is opened
    // through the file layer. The suffix alone names no file and is treated as an ordinary path.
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
    return FileDescriptor::copyAll(in.get(), out.get());
}

// Asked once in commitSave() and again in replaceFileAtDestination(). Both need the same answer,
// since the first decides about hard links and about which descriptor is the installed file, so
// the setting must not change during a save.
bool BVHFSCompressedFileRepresentation::exchangedataCanBeUsedForFileAtCPath(const char* path) const
{
    return BVVolume::exchangedataSupportedInVolumeForCPath(path) && useSeamlessFileSwitch();
}

// Replaces the file in one of two ways. Without contents exchange it leaves the work to
// BVFileSwap, which swaps names and undoes itself. With it, the data moves between two files that
// keep their names, and the header and flag are then set on the destination step by step, each
// failure rolling back.
bool BVHFSCompressedFileRepresentation::replaceFileAtDestination(const std::string& P, const std::string& W)
{
    HFSFileLayer& files = HFSFileLayer::current();
    if (!swap_) {
        return false;  // only inside a save, which examined the file
    }
    if (!exchangedataCanBeUsedForFileAtCPath(P.c_str())) {
        const BVFileSwap::Outcome outcome = swap_->swap([](BVFileSwap::Point point) {
            reachStep(point == BVFileSwap::Point::NamesSwapped ? Step::Renamed : Step::SwapSynced);
        });
        if (outcome == BVFileSwap::Outcome::Undone) {
            // Only the undone case is reported here; for a failed one the swap has already logged
            // its reason.
            CRLog("**** File %s modified while compressing, aborting", P.c_str());
        }
        return outcome == BVFileSwap::Outcome::Swapped;
    }

    // Exchange of contents: the file keeps its identity, and the descriptor
    // examined stays the file's. The lease goes first: the exchange itself
    // writes the file.
    if (!replacementNamed_) {
        if (BVFileManager::nameReplacement(replacementFd_, W) != 0) {
            return false;
        }
        replacementNamed_ = true;
    }
    // The last look before the lease is given up, both for a writer and for another file under the
    // name.
    if (swap_->hasWriter() || !swap_->pathNamesExamined()) {
        return false;
    }
    swap_->release();
    HFSFileLayer::Status status;
    if (files.status(W, status) != 0 || files.status(P, status) != 0) {
        return false;
    }
    // After the exchange this file holds the former, uncompressed contents, so it must not be
    // marked as compressed; its header goes for the same reason right after the exchange.
    if (!setCompressedFlag(replacementFd_, false, W)) {
        files.removePath(W);
        return false;
    }
    if (files.exchangeContents(W, P) != 0) {
        files.removePath(W);
        return false;
    }
    reachStep(Step::ContentsExchanged);
    files.removeAttributeOfDescriptor(replacementFd_, kDecmpfsAttribute);
    const int destination = destinationFd_;
    // Exchanges back and answers false, so that a failing step can return it directly. If the
    // exchange back fails, W holds the former contents, and keepReplacement_ stops endSave() from
    // deleting them.
    auto rollBack = [&] {
        if (rollbackIfMalformedFile(P.c_str(), W.c_str())) {
            files.removePath(W);
        } else {
            keepReplacement_ = true;
            CRLog("**** The former contents of %s are kept in %s", P.c_str(), W.c_str());
        }
        return false;
    };
    // Looks whether the fork arrived with the exchange; without it a header would describe an
    // image that is not there.
    if (files.getAttributeOfDescriptor(destination, HFSFileLayer::kResourceForkAttribute, nullptr) != 0) {
        CRLog("Resource fork could not be found, rolling back %s", P.c_str());
        return rollBack();
    }
    if (files.setAttributeOfDescriptor(destination, kDecmpfsAttribute, decmpfsData_.data(), decmpfsData_.size()) !=
        0) {
        CRLog("Could not set decmpfs attribute of in-process file, rolling back");
        return rollBack();
    }
    reachStep(Step::HeaderSetOnDestination);
    if (files.getAttributeOfDescriptor(destination, HFSFileLayer::kResourceForkAttribute, nullptr) != 0 ||
        files.getAttributeOfDescriptor(destination, kDecmpfsAttribute, nullptr) != 0) {
        CRLog("Compression attributes could not be found, rolling back %s", P.c_str());
        return rollBack();
    }
    // The flag is set last because it marks completion: after a crash recoverInProcessFileAtPath()
    // takes a flagged file as done and does not examine its fork or header.
    if (!setCompressedFlag(destination, true, P)) {
        CRLog("Could not set decmpfs attribute of in-process file, rolling back");
        return rollBack();
    }
    reachStep(Step::FlagSetOnDestination);
    // A file that occupies no blocks cannot hold the image. Here the former contents come back by
    // renaming W over P, not by a second exchange.
    if (files.statusOfDescriptor(destination, status) == 0 && status.st.st_blocks == 0) {
        CRLog("Malformed file detected, rolling back temporary copy");
        if (files.renamePath(W, P) != 0) {
            keepReplacement_ = true;
            CRLog("**** The former contents of %s are kept in %s", P.c_str(), W.c_str());
        }
        return false;
    }
    // The destination reaches the disk before W is removed, because W holds the former contents
    // until then.
    files.syncDescriptor(destination);
    reachStep(Step::SwapSynced);
    files.removePath(W);
    return true;
}

bool BVHFSCompressedFileRepresentation::rollbackIfMalformedFile(const char* destination, const char* withTemporaryAt)
{
    // Exchanging a second time reverses the first, so success means that the former contents are
    // back at the destination.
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
    // Two zeros mean that no identity was recorded; the temporary names are then judged by their
    // form alone.
    return recoverInProcessFileAtPath(path, withExpectedSize, 0, 0);
}

namespace {

bool isCompleteCompressedFile(const std::string& path)
{
    HFSFileLayer::Status status;
    return HFSFileLayer::current().status(path, status) == 0 && S_ISREG(status.st.st_mode) &&
           (status.flags & HFSFileLayer::kUFCompressed) && status.hasResourceFork;
}

// What a crash inside a swap may have left under the temporary names of a
// file, once the file itself is whole again: the file displaced by the swap,
// or the replacement. Ours goes; another program's file is kept beside the
// user's file.
void clearTemporaryNamesOf(const std::string& path, bool recovered, dev_t device, ino_t inode)
{
    const std::string replacementName = BVFileManager::getTemporaryFileNameBasedOnExistingPath(path);
    std::vector<std::string> names = {replacementName, BVFileManager::displacedNameFor(replacementName)};
    if (replacementName.rfind(path + ".", 0) != 0) {
        // When replacements live in another folder, the name beside the file is searched as well:
        // for "/v/a" and a replacement "/tmp/BVT-tmp-7" that is "/v/a.BVT-tmp-7".
        const std::string sibling = path + "." + replacementName.substr(replacementName.rfind('/') + 1);
        names.push_back(sibling);
        names.push_back(BVFileManager::displacedNameFor(sibling));
    }
    // Where an older version put them: a shared folder, so only what is ours.
    const std::string shared = BVFileManager::formerSharedReplacementName(path);
    for (const std::string& name : {shared, BVFileManager::displacedNameFor(shared)}) {
        struct stat st {};
        if (name != replacementName && ::lstat(name.c_str(), &st) == 0 && st.st_uid == ::geteuid()) {
            names.push_back(name);
        }
    }
    struct stat file {};
    // True when the path still leads to the file recorded before the swap: the names were not
    // exchanged, or were put back.
    const bool fileIsExamined =
        ::lstat(path.c_str(), &file) == 0 && inode != 0 && file.st_dev == device && file.st_ino == inode;
    for (const std::string& name : names) {
        struct stat st {};
        if (name == path || ::lstat(name.c_str(), &st) != 0) {
            continue;
        }
        if (inode == 0) {
            // No identity recorded: the former rule for the replacement's
            // name; a displaced file is the user's.
            if (name.size() < 7 || name.compare(name.size() - 7, 7, "-former") != 0) {
                BVFileManager::removeIfAbandoned(name);
            } else if (S_ISREG(st.st_mode)) {
                BVFileManager::keepBesideFile(name, path, "A file displaced by an interrupted swap");
            }
            continue;
        }
        // Four cases follow. The examined file goes once the path is whole again, but is kept
        // while it is not, as it may be the only good copy. A different file goes if it must be
        // the replacement, either because the path still has the examined file or because it is a
        // complete compressed file. Anything else is kept beside the user's file.
        const bool examined = st.st_dev == device && st.st_ino == inode;
        if (examined && recovered) {
            BVFileManager::removeIfAbandoned(name);  // the former contents, superseded
        } else if (!examined && (fileIsExamined || isCompleteCompressedFile(name))) {
            BVFileManager::removeIfAbandoned(name);  // the replacement, never or no longer in place
        } else if (S_ISREG(st.st_mode)) {
            BVFileManager::keepBesideFile(name, path, "A file that is not ours was under a temporary name");
        }
    }
}

}  // namespace

// Repairs a file after an interrupted save. If the name is missing, a file moved aside is linked
// back first. Then the state under the name decides: flagged means the swap was complete, a fork
// without the flag means that a contents exchange stopped halfway and the file is expanded again.
// The temporary names are cleared last. The answer tells whether the file is whole or gone.
bool BVHFSCompressedFileRepresentation::recoverInProcessFileAtPath(const std::string& path, uint64_t withExpectedSize,
                                                                   dev_t examinedDevice, ino_t examinedInode)
{
    HFSFileLayer& files = HFSFileLayer::current();
    HFSFileLayer::Status status;
    // A swap without name exchange moves the file aside first: a crash
    // before the replacement took the name leaves nothing there.
    if (files.status(path, status) == ENOENT && !path.empty()) {
        // With the file gone its mount is unknown: both places are looked at.
        const std::string name = "BVT-tmp-" + std::to_string(BVFileManager::stablePathHash(path));
        const std::string inTemporaryFolder = BVFileManager::getTemporaryFileNameBasedOnExistingPath(path);
        const std::string shared = BVFileManager::formerSharedReplacementName(path);
        for (const std::string& replacementName : {inTemporaryFolder, path + "." + name, shared}) {
            const std::string aside = BVFileManager::displacedNameFor(replacementName);
            struct stat st {};
            // In the shared folder an older version used, only a file of ours.
            if (::lstat(aside.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                (replacementName != shared || st.st_uid == ::geteuid()) && files.linkPath(aside, path) == 0) {
                // Removed only after the link was made, so the file has at least one name at each
                // moment even if this is interrupted too.
                files.removePath(aside);
                CRLog("**** %s was put back in place from %s", path.c_str(), aside.c_str());
                break;
            }
        }
    }
    bool recovered;
    if (files.status(path, status) != 0) {
        // Nothing can be repaired under a name without a status, and a displaced copy counts as
        // superseded.
        recovered = true;  // gone
    } else if (status.flags & HFSFileLayer::kUFCompressed) {
        recovered = true;  // the swap completed
    } else {
        const bool hasFork = files.getAttribute(path, HFSFileLayer::kResourceForkAttribute, nullptr, false) == 0;
        const bool hasHeader = files.getAttribute(path, kDecmpfsAttribute, nullptr, false) == 0;
        if (!hasFork) {
            // An empty file without a fork counts as not recovered, so that
            // clearTemporaryNamesOf() keeps a displaced examined file instead of removing it.
            recovered = status.st.st_size != 0;  // never swapped: the former contents
        } else {
            if (!hasHeader) {
                // The crash came between the exchange and the setting of the header. It is made
                // anew from the uncompressed size, so withExpectedSize has to be the size the file
                // had before the save.
                auto header = Helper::createDecmpfsStructForSize(int64_t(withExpectedSize));
                Helper::flipHFSPlusDecmpfs(header.get());
                files.setAttribute(path, kDecmpfsAttribute, header.get(), sizeof *header, false);
            }
            // The file is expanded to plain contents rather than completed as a compressed one,
            // and it counts as recovered only if that worked.
            recovered = BVHFSUncompressor::expandInPlacePath(path, nullptr, nullptr, nullptr, true);
        }
    }
    // Must come after the repair: recovered decides whether the former contents under a temporary
    // name may go.
    clearTemporaryNamesOf(path, recovered, examinedDevice, examinedInode);
    return recovered;
}
