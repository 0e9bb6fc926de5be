#pragma once

#include <cstdint>
#include <memory>

// The on-disk records of a compressed file. Records are filled in host byte
// order and converted with the flip operations only around a read or write.
#pragma pack(push, 1)

// The "com.apple.decmpfs" attribute: 16 bytes, all little-endian.
struct HFSPlusDecmpfs {
    uint32_t compression_magic;  // 'f','p','m','c' on disk
    uint32_t compression_type;   // 4: zlib blocks in the resource fork
    uint64_t uncompressed_size;
};

// Resource header at fork offset 0, big-endian on disk.
struct HFSPlusCmpfRsrcHead {
    uint32_t headerSize;  // offset of the resource data (256)
    uint32_t totalSize;   // offset of the resource map
    uint32_t dataSize;    // length of the resource data
    uint32_t flags;       // length of the resource map (50)
};

// Block table head at the data offset: length word big-endian, count little.
struct HFSPlusCmpfRsrcBlockHead {
    uint32_t dataSize;
    uint32_t numBlocks;
};

// One block table entry, little-endian; the offset counts from the count word.
struct HFSPlusCmpfRsrcBlock {
    uint32_t offset;
    uint32_t size;
};

// The 50-byte resource map after the last block.
struct HFSPlusCmpfEnd {
    uint32_t reserved[6];
    uint16_t typeListOffset;     // 28, big-endian
    uint16_t nameListOffset;     // 50, big-endian
    uint16_t typeCountMinusOne;  // 0
    uint32_t resourceType;       // 'cmpf', big-endian
    uint32_t referenceListInfo;  // 10, big-endian
    uint32_t resourceIdAndName;  // 00 01 FF FF, stored in disk order
    uint32_t attributesAndDataOffset;
    uint32_t reservedHandle;
};

#pragma pack(pop)

static_assert(sizeof(HFSPlusDecmpfs) == 16);
static_assert(sizeof(HFSPlusCmpfRsrcHead) == 16);
static_assert(sizeof(HFSPlusCmpfRsrcBlockHead) == 8);
static_assert(sizeof(HFSPlusCmpfRsrcBlock) == 8);
static_assert(sizeof(HFSPlusCmpfEnd) == 50);

class BVHFSCompressionStructsHelper {
public:
    static constexpr uint32_t kBlockSize = 65536;
    static constexpr uint32_t kDecmpfsMagic = 0x636D7066;  // "fpmc" little-endian
    static constexpr uint32_t kCompressionTypeResourceFork = 4;
    static constexpr uint32_t kResourceDataOffset = 256;
    static constexpr uint32_t kResourceMapLength = 50;

    static uint64_t blocksRequiredForUncompressedSize(int64_t size);

    static std::unique_ptr<HFSPlusCmpfRsrcHead> createResourceHeader();
    static std::unique_ptr<HFSPlusCmpfRsrcBlockHead> createBlocksHeader();
    // Null when count is 0.
    static std::unique_ptr<HFSPlusCmpfRsrcBlock[]> createPerBlockHeadersForBlocks(uint32_t count);
    static std::unique_ptr<HFSPlusCmpfRsrcBlock[]> createPerBlockHeadersForSize(int64_t size);
    static std::unique_ptr<HFSPlusCmpfEnd> createFooter();
    static std::unique_ptr<HFSPlusDecmpfs> createDecmpfsStructForSize(int64_t size);

    // Each converts in place between host order and disk order and is its own inverse.
    static void flipHFSPlusDecmpfs(HFSPlusDecmpfs* record);
    static void flipRsrcHead(HFSPlusCmpfRsrcHead* record);
    static void flipRsrcBlockHead(HFSPlusCmpfRsrcBlockHead* record);
    static void flipRsrcBlock(HFSPlusCmpfRsrcBlock* record);
    static void flipHFSPlusCmpfEnd(HFSPlusCmpfEnd* record);
};
