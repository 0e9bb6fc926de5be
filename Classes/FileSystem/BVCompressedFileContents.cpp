#include "BVCompressedFileContents.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>

#include "BVHFSCompressedImageReader.h"
#include "BVHFSCompressionStructsHelper.h"

namespace {

using Helper = BVHFSCompressionStructsHelper;
using Reader = BVHFSCompressedImageReader;
using Kind = BVCompressedFileCheck::Kind;

// Several blocks per hand-over: fewer calls into the file system.
constexpr size_t kBlocksPerWrite = 16;

// Room for several blocks, left unwritten until the blocks fill it: a
// small file is a block or two, and clearing the whole buffer for each of
// thousands of them cost more than inflating them.
class Buffer {
public:
    explicit Buffer(size_t size) : bytes_(new uint8_t[size]), size_(size) {}
    uint8_t* data() { return bytes_.get(); }
    size_t size() const { return size_; }

private:
    std::unique_ptr<uint8_t[]> bytes_;
    size_t size_;
};

int copyRaw(int fd, off_t from, Buffer& buffer, const BVCompressedFileContents::Sink& sink)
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
    switch (checked.kind) {
    case Kind::Damaged: return Reader::kMalformed;
    case Kind::Plain:
    case Kind::Rewritten: {
        Buffer buffer(kBlocksPerWrite * Helper::kBlockSize);
        return copyRaw(fd, 0, buffer, sink);
    }
    case Kind::Compressed:
    case Kind::Appended:
    case Kind::StrippedCopy: break;
    }
    // A stripped copy's header is not its own: the image alone decides.
    const std::optional<uint64_t> statedSize =
        checked.kind == Kind::StrippedCopy ? std::nullopt : checked.statedSize;
    Reader reader;
    reader.setReadAhead(true);  // every block is read
    if (int error = reader.open(fd, statedSize, checked.imageLength); error != 0) {
        return error;
    }
    // No more room than the image's blocks take (an append's raw bytes go
    // through the same room, however small).
    Buffer buffer(std::max<size_t>(1, std::min<size_t>(kBlocksPerWrite, reader.blockCount())) * Helper::kBlockSize);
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
