#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "BVHFSCompressionStructsHelper.h"
#include "CRError.h"

// Reads a resource-fork image through a descriptor, refusing anything the
// builder could not have written: a table that does not fit the fork, a
// block larger than 64 KiB, blocks out of order or past the fork's end, a
// block that inflates to anything but its share of the contents. Given the
// size the "com.apple.decmpfs" header states, the image must hold exactly
// that many bytes. Every reader of images (info, cat, expand, the builder's
// verification, the view) decides through this one class, so that what one
// of them calls damaged none of them reads.
class BVHFSCompressedImageReader {
public:
    static constexpr int kMalformed = 706;
    static constexpr int kReadError = 700;

    // The size stated by the "com.apple.decmpfs" header of the open file:
    // nothing when the file has no header; kMalformed when it has one that
    // is not a 16-byte type-4 header; kReadError when it cannot be read.
    // Through the descriptor whose fork is read, so header and image are of
    // one file even when its name was taken by another meanwhile.
    static int statedSizeOf(int fd, std::optional<uint64_t>& statedSize);
    // The same from the header's value, read already.
    static int statedSizeOf(const std::vector<uint8_t>& value, std::optional<uint64_t>& statedSize);

    // Answers 0, kMalformed or kReadError. Without a stated size every
    // block but the last must still hold a whole 64 KiB.
    int open(int forkDescriptor, std::optional<uint64_t> statedSize = std::nullopt);
    // The image is the fork's first imageLength bytes; whatever follows is
    // not part of it (bytes a program appended behind the layout's back).
    int open(int forkDescriptor, std::optional<uint64_t> statedSize, off_t imageLength);
    // For a reader of every block (a whole file's contents): the image's
    // first bytes, up to kReadAhead, are read at once, so that a small
    // image costs one read in all. Set before open().
    void setReadAhead(bool readAhead) { readAhead_ = readAhead; }
    static constexpr size_t kReadAhead = 256 * 1024;

    // Where the image that the fork's resource header describes ends: the
    // end of its data or of its map, whichever lies further. Answers 0,
    // kMalformed (no header, or one no image could have) or kReadError.
    static int declaredImageLength(int forkDescriptor, off_t& length);
    // The same from the fork's first size bytes, read already.
    static int declaredImageLength(const void* head, size_t size, off_t& length);

    uint32_t blockCount() const { return uint32_t(blocks_.size()); }
    uint64_t compressedBytes() const { return compressedBytes_; }
    // The image's length: the fork's, unless opened with a shorter one.
    off_t forkSize() const { return forkSize_; }
    // Fork offset where block k begins; blocks follow each other.
    off_t blockPosition(uint32_t k) const { return positions_[k]; }
    uint32_t blockSize(uint32_t k) const { return blocks_[k].size; }

    // Inflates block k into out (at least 65,536 bytes); answers 0,
    // kMalformed or kReadError, and the decompressed length.
    int readBlock(uint32_t k, uint8_t* out, size_t& length);

private:
    // Bytes at position, from the bytes read ahead where they lie there.
    bool readAt(void* buffer, size_t size, off_t position);

    int fd_ = -1;
    bool readAhead_ = false;
    // The image's first bytes, when read ahead, and how many; left
    // uncleared, as the blocks' room is: read over before used.
    std::unique_ptr<uint8_t[]> ahead_;
    size_t aheadSize_ = 0;
    off_t forkSize_ = 0;
    uint64_t compressedBytes_ = 0;
    std::optional<uint64_t> statedSize_;
    std::vector<HFSPlusCmpfRsrcBlock> blocks_;
    std::vector<off_t> positions_;
    std::unique_ptr<uint8_t[]> input_;
};
