#include "BVCompressedFileContents.h"

#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "BVHFSCompressedImageReader.h"
#include "BVHFSCompressionStructsHelper.h"

namespace {

using Helper = BVHFSCompressionStructsHelper;
using Reader = BVHFSCompressedImageReader;
using Kind = BVCompressedFileCheck::Kind;

// Several blocks per hand-over: fewer calls into the file system.
constexpr size_t kBlocksPerWrite = 16;

int copyRaw(int fd, off_t from, std::vector<uint8_t>& buffer, const BVCompressedFileContents::Sink& sink)
{
    for (off_t position = from;;) {
        const ssize_t got = ::pread(fd, buffer.data(), buffer.size(), position);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return Reader::kReadError;
        }
        if (got == 0) {
            return 0;
        }
        if (!sink(buffer.data(), size_t(got))) {
            return BVCompressedFileContents::kSinkFailed;
        }
        position += got;
    }
}

}  // namespace

int BVCompressedFileContents::copy(int fd, const BVCompressedFileCheck::Result& checked, const Sink& sink,
                                   uint64_t* compressedBytes, int64_t* failedBlock)
{
    if (compressedBytes) {
        *compressedBytes = 0;
    }
    if (failedBlock) {
        *failedBlock = -1;
    }
    std::vector<uint8_t> buffer(kBlocksPerWrite * Helper::kBlockSize);
    switch (checked.kind) {
    case Kind::Damaged: return Reader::kMalformed;
    case Kind::Plain:
    case Kind::Rewritten: return copyRaw(fd, 0, buffer, sink);
    case Kind::Compressed:
    case Kind::Appended:
    case Kind::StrippedCopy: break;
    }
    // A stripped copy's header is not its own: the image alone decides.
    const std::optional<uint64_t> statedSize =
        checked.kind == Kind::StrippedCopy ? std::nullopt : checked.statedSize;
    Reader reader;
    if (int error = reader.open(fd, statedSize, checked.imageLength); error != 0) {
        return error;
    }
    size_t filled = 0;
    for (uint32_t k = 0; k < reader.blockCount(); ++k) {
        size_t length = 0;
        if (int error = reader.readBlock(k, buffer.data() + filled, length); error != 0) {
            if (failedBlock) {
                *failedBlock = k;
            }
            return error;
        }
        filled += length;
        if (filled + Helper::kBlockSize > buffer.size() || k + 1 == reader.blockCount()) {
            if (!sink(buffer.data(), filled)) {
                return kSinkFailed;
            }
            filled = 0;
        }
    }
    if (compressedBytes) {
        *compressedBytes = reader.compressedBytes();
    }
    return checked.kind == Kind::Appended ? copyRaw(fd, checked.imageLength, buffer, sink) : 0;
}
