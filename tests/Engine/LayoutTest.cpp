/*
 * Checks the bytes of compressed files against the layout's arithmetic at three levels: the
 * helper's records alone, whole images built from data, and a file compressed in place. The image
 * tests share expectLayout, which reads the block sizes out of the image itself and derives the
 * other positions from them, so it needs no fixed compressed sizes. Byte order is part of what is
 * checked, so fields are read with be32 or le32 and not through the structs.
 */
#include <cstring>

#include "BVHFSCompressionStructsHelper.h"
#include "EngineFixture.h"
#include "HFSFileLayer.h"

namespace {

using Helper = BVHFSCompressionStructsHelper;

// Each of the upper bytes is widened before its shift; a bare uint8_t would become int, and 0x80
// or more shifted by 24 would overflow it.
uint32_t be32(const std::vector<uint8_t>& b, size_t at)
{
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}
uint32_t le32(const std::vector<uint8_t>& b, size_t at)
{
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// Checks every byte position of an image against the layout's formulas for
// its own compressed block sizes.
void expectLayout(const std::vector<uint8_t>& image, uint64_t size)
{
    const uint32_t n = uint32_t(Helper::blocksRequiredForUncompressedSize(int64_t(size)));
    // This is the size with no block data at all, so passing it makes the table reads below stay
    // inside the image.
    ASSERT_GE(image.size(), 314u + 8 * n);
    uint64_t C = 0;
    std::vector<uint32_t> sizes;
    for (uint32_t k = 0; k < n; ++k) {
        sizes.push_back(le32(image, 264 + 8 * k + 4));
        C += sizes.back();
    }
    // D counts a 4-byte length, a 4-byte block count, 8 bytes per table entry and the block data.
    // Two blocks of 1,000 and 500 bytes give 8 + 16 + 1500 = 1524.
    const uint32_t D = uint32_t(8 + 8 * n + C);
    EXPECT_EQ(256u, be32(image, 0));
    EXPECT_EQ(256u + D, be32(image, 4));
    EXPECT_EQ(D, be32(image, 8));
    EXPECT_EQ(50u, be32(image, 12));
    EXPECT_TRUE(std::all_of(image.begin() + 16, image.begin() + 256, [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(D - 4, be32(image, 256));
    EXPECT_EQ(n, le32(image, 260));
    // Offsets count from the block count at byte 260, not from the start of the image. With two
    // blocks the first is 4 + 16 = 20, which is byte 280, right after the table.
    uint32_t offset = 8 * n + 4;
    for (uint32_t k = 0; k < n; ++k) {
        EXPECT_EQ(offset, le32(image, 264 + 8 * k)) << "entry " << k;
        EXPECT_LE(sizes[k], 65536u);
        offset += sizes[k];
    }
    // The part after the data is 50 bytes, 24 zeros and a 26-byte tail, hence 256 + D + 50. It
    // must hold before the iterators below are formed.
    ASSERT_EQ(size_t(306 + D), image.size()) << "the fork is 314 + 8n + C bytes";
    const size_t map = 256 + D;
    EXPECT_TRUE(std::all_of(image.begin() + long(map), image.begin() + long(map) + 24, [](uint8_t b) { return b == 0; }));
    const std::vector<uint8_t> tail(image.begin() + long(map) + 24, image.end());
    const std::vector<uint8_t> expectedTail = {0x00, 0x1C, 0x00, 0x32, 0x00, 0x00, 'c', 'm', 'p', 'f', 0x00, 0x00, 0x00,
                                               0x0A, 0x00, 0x01, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(expectedTail, tail);
}

TEST(CompressedLayoutRecords, WorkedExampleArithmetic)
{
    // 100,000 bytes: two blocks; with blocks of 1,000 and 500 bytes the
    // records hold what the format's worked example gives.
    EXPECT_EQ(2u, Helper::blocksRequiredForUncompressedSize(100000));
    auto header = Helper::createResourceHeader();
    auto table = Helper::createPerBlockHeadersForSize(100000);
    ASSERT_TRUE(table);
    EXPECT_EQ(20u, table[0].offset);
    const uint32_t compressed[2] = {1000, 500};
    // The totals grow by each block's data plus its 8-byte table entry: 1008 + 508 = 1516. The
    // expected sums show that the header starts at 264 and 8, the values for no blocks.
    for (uint32_t k = 0; k < 2; ++k) {
        header->dataSize += compressed[k] + 8;
        header->totalSize += compressed[k] + 8;
        table[k].size = compressed[k];
        // Entry 0 keeps the offset the helper gave it, and each later one starts where its
        // predecessor ends: 20 + 1000 = 1020.
        if (k > 0) {
            table[k].offset = table[k - 1].offset + table[k - 1].size;
        }
    }
    EXPECT_EQ(1780u, header->totalSize);
    EXPECT_EQ(1524u, header->dataSize);
    EXPECT_EQ(1020u, table[1].offset);
    // The flip works in place, so the header's fields can't be read as numbers until it is flipped
    // back. In big-endian order 1780 shows as 06 F4 and 1524 as 05 F4.
    Helper::flipRsrcHead(header.get());
    const auto* bytes = reinterpret_cast<const uint8_t*>(header.get());
    EXPECT_EQ(std::vector<uint8_t>({0, 0, 1, 0, 0, 0, 0x06, 0xF4, 0, 0, 0x05, 0xF4, 0, 0, 0, 0x32}),
              std::vector<uint8_t>(bytes, bytes + 16));
    Helper::flipRsrcHead(header.get());
    EXPECT_EQ(256u, header->headerSize) << "flips are their own inverse";

    // The length is 1524 less its own 4 bytes. The two fields differ in byte order: 1520 comes out
    // big-endian as 05 F0, while the count 2 stays little-endian.
    HFSPlusCmpfRsrcBlockHead head{1520, 2};
    Helper::flipRsrcBlockHead(&head);
    const auto* headBytes = reinterpret_cast<const uint8_t*>(&head);
    EXPECT_EQ(std::vector<uint8_t>({0, 0, 0x05, 0xF0, 2, 0, 0, 0}), std::vector<uint8_t>(headBytes, headBytes + 8));

    auto decmpfs = Helper::createDecmpfsStructForSize(100000);
    Helper::flipHFSPlusDecmpfs(decmpfs.get());
    const auto* d = reinterpret_cast<const uint8_t*>(decmpfs.get());
    EXPECT_EQ(std::vector<uint8_t>({'f', 'p', 'm', 'c', 4, 0, 0, 0, 0xA0, 0x86, 0x01, 0, 0, 0, 0, 0}),
              std::vector<uint8_t>(d, d + 16));
    EXPECT_EQ(nullptr, Helper::createPerBlockHeadersForBlocks(0));
}

TEST(CompressedLayoutRecords, BlockCounts)
{
    const struct {
        int64_t size;
        uint64_t blocks;
    } cases[] = {{0, 0}, {1, 1}, {65535, 1}, {65536, 1}, {65537, 2}, {131072, 2}, {131073, 3}};
    for (const auto& c : cases) {
        EXPECT_EQ(c.blocks, Helper::blocksRequiredForUncompressedSize(c.size)) << c.size;
    }
}

class LayoutOnDisk : public EngineTest {};

TEST_F(LayoutOnDisk, ImagesMatchTheFormatByteForByte)
{
    // The sizes cover no data, a partly filled last block, one exactly full block, one byte over,
    // and three full blocks with 17 bytes in a fourth.
    for (size_t size : {size_t(0), size_t(100000), size_t(65536), size_t(65537), size_t(3 * 65536 + 17)}) {
        SCOPED_TRACE(size);
        const auto data = testfiles::compressibleBytes(size, uint32_t(size));
        auto representation = BVHFSCompressedFileRepresentation::createFromData(data);
        ASSERT_TRUE(representation);
        const auto image = testfiles::readFile(representation->compressedDataFileName());
        expectLayout(image, size);
        if (size == 65537) {
            EXPECT_EQ(2u, le32(image, 260));
        }
        const auto& header = representation->decmpfsData();
        ASSERT_EQ(16u, header.size());
        EXPECT_EQ(0, std::memcmp(header.data(), "fpmc\x04\0\0\0", 8));
        uint64_t stated = 0;
        std::memcpy(&stated, header.data() + 8, 8);
        EXPECT_EQ(size, stated);
    }
    // Zero bytes: 314 bytes, no blocks, the map right after the count.
    auto empty = BVHFSCompressedFileRepresentation::createFromData({});
    ASSERT_TRUE(empty);
    const auto image = testfiles::readFile(empty->compressedDataFileName());
    ASSERT_EQ(314u, image.size());
    EXPECT_EQ(264u, be32(image, 4));
    EXPECT_EQ(4u, be32(image, 256));
    EXPECT_EQ(0u, le32(image, 260));
    // The map starts at 264 here, and its 24 zeros put the tail at 288. Offset 38 is therefore
    // byte 14 of the tail that expectLayout compares.
    EXPECT_EQ(std::vector<uint8_t>({0x00, 0x01, 0xFF, 0xFF}), std::vector<uint8_t>(image.begin() + 264 + 38, image.begin() + 264 + 42));
}

TEST_F(LayoutOnDisk, InstalledFileCarriesEveryPiece)
{
    const auto data = testfiles::compressibleBytes(100000);
    const std::string path = makeFile("doc.txt", data);
    ASSERT_TRUE(BVHFSCompressedFileRepresentation::compressInPlacePath(path));
    HFSFileLayer::Status status;
    ASSERT_EQ(0, HFSFileLayer::current().status(path, status));
    EXPECT_EQ(0, status.st.st_size) << "empty data fork";
    // Equality, not a bit test: any further flag on the file would fail here.
    EXPECT_EQ(HFSFileLayer::kUFCompressed, status.flags);
    EXPECT_TRUE(status.hasResourceFork);
    expectLayout(compressedfiles::imageOf(path), data.size());
    // The explicit length of 16 keeps the embedded zeros; without it the string would end after
    // the \x04. The size 100,000 is 0x186A0, stored lowest byte first as A0 86 01.
    EXPECT_EQ(std::string("fpmc\x04\0\0\0\xA0\x86\x01\0\0\0\0\0", 16),
              testfiles::rawAttribute(path, "user.com.apple.decmpfs"));
    EXPECT_EQ(data, compressedfiles::contentsOf(path));
}

}  // namespace
