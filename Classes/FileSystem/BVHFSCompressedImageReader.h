#pragma once

#include <sys/types.h>

#include <cstdint>
#include <vector>

#include "BVHFSCompressionStructsHelper.h"
#include "CRError.h"

// Reads a resource-fork image through a descriptor, refusing anything the
// builder could not have written: a table that does not fit the fork, a
// block larger than 64 KiB, blocks out of order or past the fork's end.
// Blocks decompress into at most 64 KiB.
class BVHFSCompressedImageReader {
public:
    static constexpr int kMalformed = 706;
    static constexpr int kReadError = 700;

    // Answers 0, kMalformed or kReadError.
    int open(int forkDescriptor);

    uint32_t blockCount() const { return uint32_t(blocks_.size()); }
    uint64_t compressedBytes() const { return compressedBytes_; }
    off_t forkSize() const { return forkSize_; }
    // Fork offset where block k begins; blocks follow each other.
    off_t blockPosition(uint32_t k) const { return positions_[k]; }
    uint32_t blockSize(uint32_t k) const { return blocks_[k].size; }

    // Inflates block k into out (at least 65,536 bytes); answers 0,
    // kMalformed or kReadError, and the decompressed length.
    int readBlock(uint32_t k, uint8_t* out, size_t& length);

private:
    int fd_ = -1;
    off_t forkSize_ = 0;
    uint64_t compressedBytes_ = 0;
    std::vector<HFSPlusCmpfRsrcBlock> blocks_;
    std::vector<off_t> positions_;
    std::vector<uint8_t> input_;
};
