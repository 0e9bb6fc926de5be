/*
 * Reads a few evenly spaced blocks of an open file, compresses each and scales the result up to
 * the whole file, with a measure of how uncertain that is. sample asks sampleCount how many blocks
 * to take and hands each one to compressedSizeOfBlock, reusing one scratch buffer. The byte totals
 * give the estimate, while the ratios of the single blocks give its variance. No state is kept
 * between calls.
 */
#include "BlockSampler.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>

#include "BVBlockCodec.h"
#include "BVHFSCompressionStructsHelper.h"

uint64_t BlockSampler::sampleCount(uint64_t blocks, double percent)
{
    if (blocks == 0) {
        return 0;
    }
    // Rounded up: 10 percent of 16 blocks is 1.6 and gives 2. The limits below turn a tiny
    // percentage into one block and anything over 100 into all blocks.
    const uint64_t wanted = uint64_t(std::ceil(double(blocks) * percent / 100.0));
    return std::min(blocks, std::max<uint64_t>(1, wanted));
}

std::optional<size_t> BlockSampler::compressedSizeOfBlock(const uint8_t* data, size_t length,
                                                          std::vector<uint8_t>& scratch)
{
    // The builder's own codec, so the estimate sees the images it would make.
    scratch.resize(kBlockSize);
    const size_t produced = BVBlockCodec::compressBlock(data, length, scratch.data(), scratch.size());
    if (produced == 0) {
        return std::nullopt;
    }
    return produced;
}

uint64_t BlockSampler::imageSize(uint64_t blocks, uint64_t compressedBytes)
{
    using Helper = BVHFSCompressionStructsHelper;
    return Helper::kResourceDataOffset + 8 + 8 * blocks + compressedBytes + Helper::kResourceMapLength;
}

std::optional<BlockSampler::Sample> BlockSampler::sample(int fd, uint64_t size, double percent)
{
    Sample result;
    result.blocks = (size + kBlockSize - 1) / kBlockSize;
    result.sampledBlocks = sampleCount(result.blocks, percent);
    std::vector<uint8_t> input(kBlockSize), scratch;
    for (uint64_t j = 0; j < result.sampledBlocks; ++j) {
        // The middle block of each of k equal stretches: even cover,
        // and the same sample every run.
        const uint64_t block = uint64_t((double(j) + 0.5) * double(result.blocks) / double(result.sampledBlocks));
        const off_t offset = off_t(block * kBlockSize);
        // The last block may be short: in a file of 1,000,000 bytes block 15 starts at 983,040 and
        // holds 16,960.
        const size_t wanted = size_t(std::min<uint64_t>(kBlockSize, size - uint64_t(offset)));
        size_t got = 0;
        while (got < wanted) {
            const ssize_t n = ::pread(fd, input.data() + got, wanted - got, offset + off_t(got));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                return std::nullopt;
            }
            if (n == 0) {
                break;  // shrank meanwhile: what is there is the sample
            }
            got += size_t(n);
        }
        // A block past the present end adds no ratio, so k below counts the blocks read, not those
        // planned.
        if (got == 0) {
            continue;
        }
        const auto compressed = compressedSizeOfBlock(input.data(), got, scratch);
        if (!compressed) {
            result.overflow = true;
            // Counted at its full size, so the estimate stays usable beside the overflow flag.
            result.ratios.push_back(1.0);
            result.sampledBytes += got;
            result.sampledCompressed += got;
            continue;
        }
        result.ratios.push_back(double(*compressed) / double(got));
        result.sampledBytes += got;
        result.sampledCompressed += *compressed;
    }
    if (result.sampledBytes == 0) {
        return result;
    }
    const double ratio = double(result.sampledCompressed) / double(result.sampledBytes);
    result.estimatedCompressed = ratio * double(size);
    const double k = double(result.ratios.size());
    const double n = double(result.blocks);
    // Shrinks as the sample covers more of the file: 2 of 16 blocks give 0.875, all 16 give 0.
    const double finite = n > 0 ? std::max(0.0, 1.0 - k / n) : 0.0;
    result.varianceScale = double(size) * double(size) * finite / k;
    if (finite == 0) {
        result.variance = 0;  // every block compressed: no sampling error
    } else if (result.ratios.size() < 2) {
        result.variance = -1;
    } else {
        double mean = 0;
        for (double r : result.ratios) {
            mean += r;
        }
        mean /= k;
        double squares = 0;
        for (double r : result.ratios) {
            squares += (r - mean) * (r - mean);
        }
        result.variance = result.varianceScale * squares / (k - 1);
    }
    return result;
}
