/*
 * Checks a block codec against zlib in both directions: zlib has to inflate what the codec
 * compresses, and the codec has to decode what zlib compresses, with equal CRC-32 values. A helper
 * makes the reference streams with zlib itself. The other tests cover refusal: a block with no
 * room for its compressed form, and streams that are damaged, cut short or of another length than
 * the caller asked for. The tests share no state.
 */
#include <zlib.h>

#include <gtest/gtest.h>

#include "BVBlockCodec.h"
#include "TemporaryFolder.h"

namespace {

using Result = BVBlockCodec::Result;

std::vector<uint8_t> zlibCompressed(const std::vector<uint8_t>& bytes)
{
    // compressBound is zlib's worst case for this input size, so the buffer has room whatever the
    // bytes are. length goes in as the capacity and comes back as the bytes written.
    std::vector<uint8_t> out(compressBound(uLong(bytes.size())));
    uLongf length = uLongf(out.size());
    ::compress2(out.data(), &length, bytes.data(), uLong(bytes.size()), 5);
    out.resize(length);
    return out;
}

// Images written before and after the codec changed, and by any zlib, must
// read alike: blocks are plain zlib streams both ways.
TEST(BlockCodecTest, BlocksAreZlibStreamsBothWays)
{
    // One byte grows when compressed, since a zlib stream's header and checksum alone take six. It
    // still has to be accepted, because the limit is the capacity passed in and not the input's
    // size.
    for (const size_t size : {size_t(1), size_t(4096), size_t(65535), size_t(65536)}) {
        SCOPED_TRACE(size);
        const auto bytes = testfiles::compressibleBytes(size, uint32_t(size));
        std::vector<uint8_t> compressed(65536);
        const size_t length = BVBlockCodec::compressBlock(bytes.data(), size, compressed.data(), compressed.size());
        ASSERT_GT(length, 0u);
        std::vector<uint8_t> inflated(size);
        uLongf inflatedLength = uLongf(size);
        ASSERT_EQ(Z_OK, ::uncompress(inflated.data(), &inflatedLength, compressed.data(), uLong(length)));
        EXPECT_EQ(bytes, inflated);

        const auto fromZlib = zlibCompressed(bytes);
        std::vector<uint8_t> decoded(size);
        ASSERT_EQ(Result::Success, BVBlockCodec::decompressBlock(fromZlib.data(), fromZlib.size(), decoded.data(), size));
        EXPECT_EQ(bytes, decoded);
        EXPECT_EQ(uint32_t(::crc32(0, bytes.data(), uInt(size))), BVBlockCodec::checksum(bytes.data(), size));
    }
}

TEST(BlockCodecTest, ABlockThatDoesNotFitIsRefused)
{
    // Noise does not shrink and a zlib stream adds framing, so the result cannot fit a buffer of
    // the input's own size. The codec reports that as length 0.
    const auto noise = testfiles::randomBytes(65536);
    std::vector<uint8_t> compressed(65536);
    EXPECT_EQ(0u, BVBlockCodec::compressBlock(noise.data(), noise.size(), compressed.data(), compressed.size()));
}

// A stream must hold exactly the bytes expected of it.
TEST(BlockCodecTest, DecodingIsExact)
{
    const auto bytes = testfiles::compressibleBytes(5000);
    const auto stream = zlibCompressed(bytes);
    auto corrupt = stream;
    // A changed byte in the middle lies in the deflate data, so either decoding breaks there or
    // the Adler-32 at the end disagrees.
    corrupt[corrupt.size() / 2] ^= 0x55;
    const struct {
        const char* name;
        std::vector<uint8_t> stream;
        size_t expected;
        Result result;
        // The result of the overload that takes only a capacity. Lengths 4999 and 5001 are damage
        // to a caller who knows the size, but the same intact stream of 5000 bytes succeeds here.
        Result ofUnknownLength;
    } cases[] = {
        {"exact", stream, 5000, Result::Success, Result::Success},
        {"holds more than expected", stream, 4999, Result::Damaged, Result::Success},
        {"holds fewer than expected", stream, 5001, Result::Damaged, Result::Success},
        {"corrupt", corrupt, 5000, Result::Damaged, Result::Damaged},
        {"cut", std::vector<uint8_t>(stream.begin(), stream.end() - 6), 5000, Result::Damaged, Result::Damaged},
        {"not zlib", std::vector<uint8_t>(64, 0xAB), 5000, Result::Damaged, Result::Damaged},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> out(65536);
        EXPECT_EQ(c.result, BVBlockCodec::decompressBlock(c.stream.data(), c.stream.size(), out.data(), c.expected));
        size_t produced = 0;
        const Result open = BVBlockCodec::decompressBlock(c.stream.data(), c.stream.size(), out.data(), 65536, produced);
        EXPECT_EQ(c.ofUnknownLength, open);
    }
}

}  // namespace
