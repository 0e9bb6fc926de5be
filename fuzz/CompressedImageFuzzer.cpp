// A compressed file's resource-fork image and header are whatever the
// file's owner (or a copy from elsewhere) put there.

#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>

#include "BVHFSCompressedImageReader.h"
#include "BVHFSCompressionStructsHelper.h"
#include "FuzzSeeds.h"

namespace {

// Shifts the value out one byte at a time, so the result does not depend on the machine's own byte
// order: 256 becomes 00 00 01 00 when bigEndian is set and 00 01 00 00 when it is not.
void append32(fuzzseeds::Seed& out, uint32_t value, bool bigEndian)
{
    for (int i = 0; i < 4; ++i) {
        const int shift = bigEndian ? 24 - 8 * i : 8 * i;
        out.push_back(uint8_t(value >> shift));
    }
}

// A fork laid out as the builder lays it out: header, block table at 256,
// the zlib blocks, the resource map.
fuzzseeds::Seed image(const std::vector<uint8_t>& contents)
{
    std::vector<fuzzseeds::Seed> blocks;
    // Each block is compressed as a zlib stream of its own, so it can be read without the ones
    // before it. Empty contents skip the loop and leave a fork with a count of 0.
    for (size_t at = 0; at < contents.size(); at += BVHFSCompressionStructsHelper::kBlockSize) {
        const size_t length = std::min<size_t>(BVHFSCompressionStructsHelper::kBlockSize, contents.size() - at);
        // compressBound gives the worst case for this length. compress2 takes packedSize as the
        // room available and overwrites it with the length used, which is why the buffer is cut
        // afterwards.
        uLongf packedSize = compressBound(length);
        fuzzseeds::Seed packed(packedSize);
        compress2(packed.data(), &packedSize, contents.data() + at, length, 9);
        packed.resize(packedSize);
        blocks.push_back(std::move(packed));
    }
    const uint32_t count = uint32_t(blocks.size());
    // Four bytes for the count and eight for each table entry, then the blocks: one block of 100
    // bytes makes 4 + 8 + 100 = 112.
    uint32_t dataSize = 4 + 8 * count;
    for (const auto& block : blocks) {
        dataSize += uint32_t(block.size());
    }
    fuzzseeds::Seed fork;
    append32(fork, 256, true);
    append32(fork, 256 + dataSize, true);
    append32(fork, dataSize, true);
    append32(fork, 50, true);
    // Zeros fill the space after the four header words, so that the data begins at 256 as the
    // first word says.
    fork.resize(256, 0);
    append32(fork, dataSize, true);
    // From the count on, the numbers are little-endian, unlike the header and the length before
    // it.
    append32(fork, count, false);
    // Offsets are measured from the count, so with two blocks the first is at 4 + 16 = 20, and if
    // it is 100 bytes long the second is at 120.
    uint32_t offset = 4 + 8 * count;
    for (const auto& block : blocks) {
        append32(fork, offset, false);
        append32(fork, uint32_t(block.size()), false);
        offset += uint32_t(block.size());
    }
    for (const auto& block : blocks) {
        fork.insert(fork.end(), block.begin(), block.end());
    }
    auto footer = BVHFSCompressionStructsHelper::createFooter();
    BVHFSCompressionStructsHelper::flipHFSPlusCmpfEnd(footer.get());
    const auto* raw = reinterpret_cast<const uint8_t*>(footer.get());
    fork.insert(fork.end(), raw, raw + sizeof(HFSPlusCmpfEnd));
    return fork;
}

std::vector<fuzzseeds::Seed> seeds()
{
    std::vector<uint8_t> text;
    for (int i = 0; text.size() < 70000; ++i) {
        const std::string line = "line " + std::to_string(i) + " of a file that compresses well\n";
        text.insert(text.end(), line.begin(), line.end());
    }
    // The 16-byte header goes first so the fuzzer mutates it too.
    const auto withHeader = [](uint64_t size, fuzzseeds::Seed fork) {
        auto header = BVHFSCompressionStructsHelper::createDecmpfsStructForSize(int64_t(size));
        BVHFSCompressionStructsHelper::flipHFSPlusDecmpfs(header.get());
        const auto* raw = reinterpret_cast<const uint8_t*>(header.get());
        fuzzseeds::Seed seed(raw, raw + sizeof(HFSPlusDecmpfs));
        seed.insert(seed.end(), fork.begin(), fork.end());
        return seed;
    };
    return {
        withHeader(text.size(), image(text)),
        withHeader(20, image(std::vector<uint8_t>(20, 'a'))),
        withHeader(0, image({})),
    };
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Does not return when seeds were asked for: the process ends there, before any fuzzing.
    fuzzseeds::writeIfAsked(seeds);
    return 0;
}

// The input is the 16-byte header followed by the fork. The reader works on
// a descriptor, as it does on a real file.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < sizeof(HFSPlusDecmpfs)) {
        return 0;
    }
    HFSPlusDecmpfs header;
    std::memcpy(&header, data, sizeof header);
    BVHFSCompressionStructsHelper::flipHFSPlusDecmpfs(&header);

    // One memory file serves every input. It is emptied first, or a short input would keep the
    // tail of a longer one before it.
    static const int fork = ::memfd_create("fork", MFD_CLOEXEC);
    if (fork < 0 || ::ftruncate(fork, 0) != 0 ||
        ::pwrite(fork, data + sizeof header, size - sizeof header, 0) != ssize_t(size - sizeof header)) {
        std::abort();
    }
    BVHFSCompressedImageReader reader;
    // Refusing a malformed fork is a correct outcome, so it ends the run quietly.
    if (reader.open(fork) != 0) {
        return 0;
    }
    static uint8_t out[BVHFSCompressionStructsHelper::kBlockSize];
    for (uint32_t k = 0; k < reader.blockCount(); ++k) {
        size_t length = 0;
        if (reader.readBlock(k, out, length) != 0) {
            return 0;
        }
        // The buffer holds exactly one block; a greater length would send a caller past its end.
        if (length > sizeof out) {
            std::abort();
        }
    }
    return 0;
}
