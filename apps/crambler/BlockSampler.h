#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Estimates what compressing one file would give by compressing a sample of
// its 64 KiB blocks, spread evenly over the file, with the block codec the
// builder uses.
class BlockSampler {
public:
    static constexpr size_t kBlockSize = 65536;

    struct Sample {
        uint64_t blocks = 0;          // blocks in the file
        uint64_t sampledBlocks = 0;
        uint64_t sampledBytes = 0;    // uncompressed bytes compressed
        uint64_t sampledCompressed = 0;
        bool overflow = false;        // a block grew past the block size: the builder refuses the file
        // Compressed bytes per uncompressed byte of each sampled block.
        std::vector<double> ratios;
        // The file's compressed bytes, scaled up from the sample.
        double estimatedCompressed = 0;
        // Variance of that estimate from sampling; negative when the sample
        // has one block of several, so the run's pooled variance must do.
        double variance = 0;
        // size squared times the finite-population factor over k, to scale a
        // pooled ratio variance with.
        double varianceScale = 0;
    };

    // Blocks to sample of n: percent of them, at least one, at most all.
    static uint64_t sampleCount(uint64_t blocks, double percent);
    // Reads and compresses the sample of an open file of this size; nothing
    // (errno set) when reading fails.
    static std::optional<Sample> sample(int fd, uint64_t size, double percent);
    // The compressed size of one block, or nothing when it does not fit in
    // a block. The one place the codec is called: it must match the builder.
    static std::optional<size_t> compressedSizeOfBlock(const uint8_t* data, size_t length, std::vector<uint8_t>& scratch);
    // The bytes the resource-fork image takes for this many blocks and
    // compressed bytes: header, block table, blocks and the map after them.
    static uint64_t imageSize(uint64_t blocks, uint64_t compressedBytes);
};
