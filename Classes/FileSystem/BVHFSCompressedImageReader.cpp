/*
 * Reads the resource-fork image of a compressed file, checking its structure before a block is
 * decoded. The size stated in the "com.apple.decmpfs" attribute, when there is one, goes into
 * open(), which proves the block table against it and the fork's length. readBlock() then relies
 * on the positions, sizes and descriptor open() stored, so it needs a successful open() first and
 * the descriptor kept open. Status results are 0 for success, kMalformed for contents that break
 * the format's rules and kReadError when the data could not be obtained.
 */
#include "BVHFSCompressedImageReader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "BVBlockCodec.h"
#include "FileDescriptor.h"
#include "HFSFileLayer.h"
#include "WorkProgress.h"

namespace {

using Helper = BVHFSCompressionStructsHelper;

// The largest size a table of 32-bit block count can describe.
constexpr uint64_t kLargestStatedSize = uint64_t(UINT32_MAX) * Helper::kBlockSize;

}  // namespace

// A missing attribute is not an error: the result is 0 with statedSize empty, so callers must look
// at both.
int BVHFSCompressedImageReader::statedSizeOf(int fd, std::optional<uint64_t>& statedSize)
{
    statedSize.reset();
    std::vector<uint8_t> value;
    const int error = HFSFileLayer::current().getAttributeOfDescriptor(fd, "com.apple.decmpfs", &value);
    if (error == ENODATA) {
        return 0;
    }
    if (error != 0) {
        return kReadError;
    }
    return statedSizeOf(value, statedSize);
}

// Accepts only a value of exactly the header's length. The upper limit on the size keeps its block
// count within 32 bits and the later cast to int64_t lossless.
int BVHFSCompressedImageReader::statedSizeOf(const std::vector<uint8_t>& value, std::optional<uint64_t>& statedSize)
{
    statedSize.reset();
    HFSPlusDecmpfs header {};
    if (value.size() != sizeof header) {
        return kMalformed;
    }
    std::memcpy(&header, value.data(), sizeof header);
    Helper::flipHFSPlusDecmpfs(&header);
    if (header.compression_magic != Helper::kDecmpfsMagic ||
        header.compression_type != Helper::kCompressionTypeResourceFork || header.uncompressed_size > kLargestStatedSize) {
        return kMalformed;
    }
    statedSize = header.uncompressed_size;
    return 0;
}

// A short read is not retried; the overload below turns it into kMalformed by its size check.
int BVHFSCompressedImageReader::declaredImageLength(int forkDescriptor, off_t& length)
{
    length = 0;
    HFSPlusCmpfRsrcHead header {};
    const ssize_t got = ::pread(forkDescriptor, &header, sizeof header, 0);
    if (got < 0) {
        return kReadError;
    }
    return declaredImageLength(&header, size_t(got), length);
}

int BVHFSCompressedImageReader::declaredImageLength(const void* head, size_t size, off_t& length)
{
    length = 0;
    HFSPlusCmpfRsrcHead header {};
    if (size < sizeof header) {
        return kMalformed;
    }
    std::memcpy(&header, head, sizeof header);
    Helper::flipRsrcHead(&header);
    // Fields are 32-bit: the sums cannot overflow 64 bits.
    const uint64_t dataEnd = uint64_t(header.headerSize) + header.dataSize;
    // The flags field is added here as the length of what follows totalSize. With headerSize 256,
    // dataSize 1000, totalSize 1256 and flags 50, the ends are 1256 and 1306, so the length is
    // 1306.
    const uint64_t mapEnd = uint64_t(header.totalSize) + header.flags;
    if (header.headerSize < sizeof header || header.totalSize < sizeof header) {
        return kMalformed;
    }
    length = off_t(std::max(dataEnd, mapEnd));
    return 0;
}

int BVHFSCompressedImageReader::open(int forkDescriptor, std::optional<uint64_t> statedSize)
{
    struct stat st {};
    if (::fstat(forkDescriptor, &st) != 0) {
        fd_ = forkDescriptor;
        return kReadError;
    }
    return open(forkDescriptor, statedSize, st.st_size);
}

bool BVHFSCompressedImageReader::readAt(void* buffer, size_t size, off_t position)
{
    // Only a range lying wholly in the read-ahead bytes is copied from them; one that runs past
    // their end is read entirely from the descriptor.
    if (position >= 0 && uint64_t(position) + size <= aheadSize_) {
        std::memcpy(buffer, ahead_.get() + position, size);
        return true;
    }
    return FileDescriptor::readExactly(fd_, buffer, size, position);
}

int BVHFSCompressedImageReader::open(int forkDescriptor, std::optional<uint64_t> statedSize, off_t imageLength)
{
    fd_ = forkDescriptor;
    statedSize_ = statedSize;
    forkSize_ = imageLength;
    // Forgets the bytes of an earlier open(), which readAt() would otherwise serve for the new
    // descriptor.
    aheadSize_ = 0;
    if (readAhead_ && imageLength > 0) {
        // What one read brings is kept; anything short of it is read
        // (and judged) as without.
        const size_t wanted = size_t(std::min<off_t>(imageLength, off_t(kReadAhead)));
        ahead_.reset(new uint8_t[wanted]);
        ssize_t got;
        do {
            got = ::pread(fd_, ahead_.get(), wanted, 0);
        } while (got < 0 && errno == EINTR);
        aheadSize_ = got > 0 ? size_t(got) : 0;
    }
    HFSPlusCmpfRsrcHead header {};
    if (forkSize_ < off_t(sizeof header) || !readAt(&header, sizeof header, 0)) {
        return forkSize_ < off_t(sizeof header) ? kMalformed : kReadError;
    }
    Helper::flipRsrcHead(&header);
    const off_t dataOffset = header.headerSize;
    HFSPlusCmpfRsrcBlockHead head {};
    if (dataOffset < off_t(sizeof header) || dataOffset + off_t(sizeof head) > forkSize_) {
        return kMalformed;
    }
    if (!readAt(&head, sizeof head, dataOffset)) {
        return kReadError;
    }
    Helper::flipRsrcBlockHead(&head);
    if (statedSize && (*statedSize > kLargestStatedSize ||
                       head.numBlocks != Helper::blocksRequiredForUncompressedSize(int64_t(*statedSize)))) {
        return kMalformed;  // more or fewer blocks than the stated contents need
    }
    // Checked before the table is allocated, so a false block count cannot ask for more table
    // memory than the fork's own length.
    const off_t tableEnd = dataOffset + off_t(sizeof head) + off_t(head.numBlocks) * 8;
    if (tableEnd > forkSize_) {
        return kMalformed;  // a count the fork cannot hold
    }
    blocks_.assign(head.numBlocks, HFSPlusCmpfRsrcBlock{});
    if (head.numBlocks > 0 && !readAt(blocks_.data(), blocks_.size() * 8, dataOffset + 8)) {
        return kReadError;
    }
    positions_.assign(head.numBlocks, 0);
    // Blocks must follow the table in order, without gaps or overlaps. With data at 256 and 3
    // blocks the table ends at 256 + 8 + 24 = 288, so the first offset must be 28 (256 + 4 + 28).
    // Bytes after the last block are allowed.
    off_t position = tableEnd;
    compressedBytes_ = 0;
    for (uint32_t k = 0; k < head.numBlocks; ++k) {
        Helper::flipRsrcBlock(&blocks_[k]);
        const auto& block = blocks_[k];
        // Offsets count from the block-count word, four bytes into the data.
        const bool inOrder = dataOffset + 4 + off_t(block.offset) == position;
        // The upper bound on the size also guarantees that a block fits input_, which readBlock()
        // fills without a further check.
        if (block.size == 0 || block.size > Helper::kBlockSize || !inOrder ||
            position + off_t(block.size) > forkSize_) {
            return kMalformed;
        }
        positions_[k] = position;
        position += block.size;
        compressedBytes_ += block.size;
    }
    if (!input_) {
        input_.reset(new uint8_t[Helper::kBlockSize]);
    }
    return 0;
}

// The index k is not checked and must be below the block count; out needs room for a full
// kBlockSize. On failure length stays 0, whatever was written to out.
int BVHFSCompressedImageReader::readBlock(uint32_t k, uint8_t* out, size_t& length)
{
    length = 0;
    const uint32_t size = blocks_[k].size;
    const uint8_t* input = input_.get();
    if (uint64_t(positions_[k]) + size <= aheadSize_) {
        input = ahead_.get() + positions_[k];  // read ahead already
    } else if (!FileDescriptor::readExactly(fd_, input_.get(), size, positions_[k])) {
        return kReadError;
    }
    const bool last = k + 1 == blocks_.size();
    // Each block holds exactly its share: a whole 64 KiB but for the last,
    // which holds the rest of the stated size. A short block would shift
    // every byte after it.
    if (!last || statedSize_) {
        // For a stated size of 150000, blocks 0 and 1 give 65536 bytes each and block 2 the
        // remaining 18928. The count check in open() keeps this subtraction from going below zero.
        const size_t expected = last ? size_t(*statedSize_ - uint64_t(k) * Helper::kBlockSize) : Helper::kBlockSize;
        const auto result = BVBlockCodec::decompressBlock(input, size, out, expected);
        if (result != BVBlockCodec::Result::Success) {
            return result == BVBlockCodec::Result::Damaged ? kMalformed : kReadError;
        }
        length = expected;
        WorkProgress::addInflatedBytes(length);
        return 0;
    }
    // Without a stated size the last block's length is unknown beforehand, so the codec reports
    // it, up to kBlockSize. An empty result is refused.
    size_t produced = 0;
    const auto result = BVBlockCodec::decompressBlock(input, size, out, Helper::kBlockSize, produced);
    if (result != BVBlockCodec::Result::Success || produced == 0) {
        // Only a codec that could not be had is our fault, not the file's.
        return result == BVBlockCodec::Result::OutOfMemory ? kReadError : kMalformed;
    }
    length = produced;
    WorkProgress::addInflatedBytes(length);
    return 0;
}
