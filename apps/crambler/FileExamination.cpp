/*
 * Gathers what is known of one file's compression state into a FileExamination, without changing
 * the file. of() looks at the name first, then opens the file and lets examineDescriptor read
 * everything through that descriptor, so that the findings belong to one and the same file. If it
 * cannot be opened or was swapped in between, examineByName collects a smaller set by path.
 * logicalSize() later picks the size to report from these findings.
 */
#include "FileExamination.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "BVHFSCompressionStructsHelper.h"
#include "BVHFSCompressedImageReader.h"
#include "FileDescriptor.h"
#include "CRExtendedAttributesHelper.h"

namespace {

// Returns the uncompressed size only for a value of exactly the header's length, with the expected
// magic and compression type 4. Otherwise it is empty, which leaves hasDecmpfs true without a
// headerSize, a combination examineDescriptor can count as damage.
std::optional<uint64_t> sizeInHeader(const std::vector<uint8_t>& value)
{
    HFSPlusDecmpfs header {};
    if (value.size() != sizeof header) {
        return std::nullopt;
    }
    std::memcpy(&header, value.data(), sizeof header);
    BVHFSCompressionStructsHelper::flipHFSPlusDecmpfs(&header);
    // The magic is compared in the raw value, so the result does not depend on the byte order of
    // the header fields.
    if (std::memcmp(value.data(), "fpmc", 4) != 0 || header.compression_type != 4) {
        return std::nullopt;
    }
    return header.uncompressed_size;
}

}  // namespace

// For callers that want the findings only: the descriptor the other overload hands out is closed
// here.
FileExamination FileExamination::of(const std::string& path, Depth depth)
{
    int kept = -1;
    FileExamination file = of(path, depth, kept);
    if (kept >= 0) {
        ::close(kept);
    }
    return file;
}

// On return kept is either -1 or an open descriptor of the examined file, which the caller must
// close. It stays -1 for errors, for anything but regular files and for files examined by name.
FileExamination FileExamination::of(const std::string& path, Depth depth, int& kept)
{
    kept = -1;
    FileExamination file;
    HFSFileLayer& files = HFSFileLayer::current();
    // One look by name, to leave links and special files unopened; then
    // everything through one descriptor of the very file looked at.
    struct stat named {};
    if (::lstat(path.c_str(), &named) != 0) {
        file.error = errno;
        return file;
    }
    file.status.st = named;
    if (!S_ISREG(named.st_mode)) {
        return file;
    }
    FileDescriptor opened(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    // The file opened must be the one lstat saw: a rename between the two calls shows as a
    // different device or inode.
    if (!opened.valid() || files.statusOfDescriptor(opened.get(), file.status) != 0 ||
        file.status.st.st_dev != named.st_dev || file.status.st.st_ino != named.st_ino) {
        // Unreadable, or replaced in between: what the name showed, by name.
        file.error = files.status(path, file.status, false);
        // An unreadable file can still end without an error here, as long as its status could be
        // had by name.
        if (file.error == 0 && file.isRegular()) {
            examineByName(path, file);
        }
        return file;
    }
    examineDescriptor(opened.get(), file, depth);
    // Writing -1 into the wrapper passes ownership to the caller; otherwise the descriptor would
    // be closed on return.
    kept = opened.get();
    *opened.out() = -1;
    return file;
}

// Expects file.status to be filled already, since the flags and the checks below rely on it.
// Markers, signature and structure are looked at only at full depth.
void FileExamination::examineDescriptor(int fd, FileExamination& file, Depth depth)
{
    HFSFileLayer& files = HFSFileLayer::current();
    file.compressed = (file.status.flags & HFSFileLayer::kUFCompressed) != 0;
    // One listing says which of the attributes below are there at all: most
    // files of a tree have none of them.
    std::vector<std::string> names;
    const bool listed = files.listAttributesOfDescriptor(fd, names) == 0;
    // If the listing failed, this answers true for every name, so the attributes are asked for one
    // by one.
    auto has = [&](const char* name) { return !listed || std::find(names.begin(), names.end(), name) != names.end(); };
    std::vector<uint8_t> header;
    // Starting from ENODATA makes an attribute missing from the listing look the same as one that
    // was asked for and not found.
    int headerError = ENODATA;
    if (has(CRExtendedAttributesHelper::kDecmpfsAttribute)) {
        headerError = files.getAttributeOfDescriptor(fd, CRExtendedAttributesHelper::kDecmpfsAttribute, &header);
    }
    file.hasDecmpfs = headerError == 0;
    if (file.hasDecmpfs) {
        file.headerSize = sizeInHeader(header);
    }
    // The header as read here is the one the check judges by (none where
    // the listing had none); one that could not be read, it reads itself.
    std::optional<std::optional<std::vector<uint8_t>>> headerRead;
    if (headerError == 0) {
        // Moves the bytes away, so the size has to be taken from the header before this.
        headerRead.emplace(std::move(header));
    } else if (headerError == ENODATA) {
        headerRead.emplace(std::nullopt);
    }
    const bool full = depth == Depth::Full;
    if (full && has(CRExtendedAttributesHelper::kUncompressableAttribute)) {
        switch (CRExtendedAttributesHelper::markerOfDescriptor(fd, file.status.st)) {
        case CRExtendedAttributesHelper::Marker::None: file.marker = Marker::None; break;
        case CRExtendedAttributesHelper::Marker::Valid: file.marker = Marker::Valid; break;
        case CRExtendedAttributesHelper::Marker::Stale: file.marker = Marker::Stale; break;
        }
    }
    if (full && has(CRExtendedAttributesHelper::kSignatureAttribute)) {
        file.signature = CRExtendedAttributesHelper::compressionSignatureOfDescriptor(fd);
    }
    // Stripped copies are looked for too: info and expand name them.
    BVCompressedFileCheck::Result checked;
    // When the check itself fails, contents stays empty and the examination goes on with what the
    // attributes told.
    if (BVCompressedFileCheck::check(fd, file.status, checked, true, headerRead) == 0) {
        file.contents = checked;
        if (checked.kind == BVCompressedFileCheck::Kind::Damaged) {
            file.damaged = true;
            return;
        }
    }
    if (!full || file.changedOutsideView() || file.strippedCopy()) {
        return;
    }
    if (file.compressed || file.interrupted()) {
        // The structure only (header, table, counts): no block is inflated,
        // so a look at a whole tree stays cheap.
        FileDescriptor fork;
        BVHFSCompressedImageReader reader;
        // Either a header that gives no valid size or a resource fork with a malformed structure
        // counts as damage. A fork that cannot be opened does not, and with a bad header the fork
        // is not opened at all.
        file.damaged = (file.hasDecmpfs && !file.headerSize) ||
                       (files.openResourceForkOfDescriptor(fd, O_RDONLY, *fork.out()) == 0 &&
                        reader.open(fork.get(), file.headerSize) == BVHFSCompressedImageReader::kMalformed);
    }
}

// Has no descriptor to work with, so contents and damaged are left untouched and the depth plays
// no part.
void FileExamination::examineByName(const std::string& path, FileExamination& file)
{
    HFSFileLayer& files = HFSFileLayer::current();
    file.compressed = (file.status.flags & HFSFileLayer::kUFCompressed) != 0;
    std::vector<uint8_t> header;
    file.hasDecmpfs = files.getAttribute(path, CRExtendedAttributesHelper::kDecmpfsAttribute, &header, false) == 0;
    if (file.hasDecmpfs) {
        file.headerSize = sizeInHeader(header);
    }
    if (CRExtendedAttributesHelper::isUncompressableAttributeSetAt(path)) {
        file.marker = CRExtendedAttributesHelper::isUncompressableAttributeValidAt(path, false) ? Marker::Valid
                                                                                              : Marker::Stale;
    }
    file.signature = CRExtendedAttributesHelper::compressionSignatureAtPath(path);
}

uint64_t FileExamination::logicalSize() const
{
    // The size found by the check wins where the header is no guide. contents is used without a
    // test, so changedOutsideView() and strippedCopy() may hold only when it is set.
    if (changedOutsideView() || strippedCopy() ||
        (contents && contents->kind == BVCompressedFileCheck::Kind::Compressed && !headerSize)) {
        return contents->contentSize;
    }
    // For a file still marked compressed or interrupted, the header states the expanded size: with
    // 1000000 in it, that is returned whatever st_size says.
    if ((compressed || interrupted()) && headerSize) {
        return *headerSize;
    }
    return uint64_t(status.st.st_size);
}
