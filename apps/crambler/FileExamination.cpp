#include "FileExamination.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "BVHFSCompressionStructsHelper.h"
#include "BVHFSCompressedImageReader.h"
#include "FileDescriptor.h"
#include "CRExtendedAttributesHelper.h"

namespace {

std::optional<uint64_t> sizeInHeader(const std::vector<uint8_t>& value)
{
    HFSPlusDecmpfs header {};
    if (value.size() != sizeof header) {
        return std::nullopt;
    }
    std::memcpy(&header, value.data(), sizeof header);
    BVHFSCompressionStructsHelper::flipHFSPlusDecmpfs(&header);
    if (std::memcmp(value.data(), "fpmc", 4) != 0 || header.compression_type != 4) {
        return std::nullopt;
    }
    return header.uncompressed_size;
}

}  // namespace

FileExamination FileExamination::of(const std::string& path)
{
    FileExamination file;
    HFSFileLayer& files = HFSFileLayer::current();
    file.error = files.status(path, file.status, false);
    if (file.error != 0 || !file.isRegular()) {
        return file;
    }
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
    // Stripped copies are looked for too: info and expand name them.
    FileDescriptor opened(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat raw {};
    BVCompressedFileCheck::Result checked;
    if (opened.get() >= 0 && ::fstat(opened.get(), &raw) == 0 &&
        BVCompressedFileCheck::check(opened.get(), raw, checked, true) == 0) {
        file.contents = checked;
        if (checked.kind == BVCompressedFileCheck::Kind::Damaged) {
            file.damaged = true;
            return file;
        }
    }
    if (file.changedOutsideView() || file.strippedCopy()) {
        return file;
    }
    if (file.compressed || file.interrupted()) {
        // The structure only (header, table, counts): no block is inflated,
        // so a look at a whole tree stays cheap.
        FileDescriptor fork;
        BVHFSCompressedImageReader reader;
        file.damaged = (file.hasDecmpfs && !file.headerSize) ||
                       (files.openResourceFork(path, O_RDONLY | O_NOFOLLOW, 0, *fork.out()) == 0 &&
                        reader.open(fork.get(), file.headerSize) == BVHFSCompressedImageReader::kMalformed);
    }
    return file;
}

uint64_t FileExamination::logicalSize() const
{
    if (changedOutsideView() || strippedCopy() ||
        (contents && contents->kind == BVCompressedFileCheck::Kind::Compressed && !headerSize)) {
        return contents->contentSize;
    }
    if ((compressed || interrupted()) && headerSize) {
        return *headerSize;
    }
    return uint64_t(status.st.st_size);
}
