/*
 * Builds the fixed records of a compressed file's resource fork and decmpfs attribute, and
 * converts them between host and disk byte order. The create functions return records in host
 * order with the values of an image that has no blocks yet, so sizes and later block offsets are
 * left to the caller. Each record passes through its flip function once before it is written and
 * once after it is read; a second flip would undo the first.
 */
#include "BVHFSCompressionStructsHelper.h"

#include <endian.h>

#include <cstring>

// Byte-order conversion is an involution either way (a swap, or nothing on a
// host of that order), so one call converts to and from disk order.
namespace {
// The overload follows the field's width, so changing a field's type in the struct also changes
// how many bytes are swapped.
uint16_t big(uint16_t value) { return htobe16(value); }
uint32_t big(uint32_t value) { return htobe32(value); }
uint32_t little(uint32_t value) { return htole32(value); }
uint64_t little(uint64_t value) { return htole64(value); }
}  // namespace

uint64_t BVHFSCompressionStructsHelper::blocksRequiredForUncompressedSize(int64_t size)
{
    // Rounds up: 0 bytes need 0 blocks, 65,536 need 1 and 65,537 need 2.
    return uint64_t((size + int64_t(kBlockSize) - 1) / int64_t(kBlockSize));
}

std::unique_ptr<HFSPlusCmpfRsrcHead> BVHFSCompressionStructsHelper::createResourceHeader()
{
    auto header = std::make_unique<HFSPlusCmpfRsrcHead>();
    header->headerSize = kResourceDataOffset;
    // Counts just the 8-byte block head, giving 264; the table and blocks must raise totalSize and
    // dataSize by the same amount.
    header->totalSize = kResourceDataOffset + 8;
    header->dataSize = 8;
    header->flags = kResourceMapLength;
    return header;
}

std::unique_ptr<HFSPlusCmpfRsrcBlockHead> BVHFSCompressionStructsHelper::createBlocksHeader()
{
    return std::make_unique<HFSPlusCmpfRsrcBlockHead>(HFSPlusCmpfRsrcBlockHead{0, 0});
}

std::unique_ptr<HFSPlusCmpfRsrcBlock[]> BVHFSCompressionStructsHelper::createPerBlockHeadersForBlocks(uint32_t count)
{
    if (count == 0) {
        return nullptr;
    }
    auto blocks = std::make_unique<HFSPlusCmpfRsrcBlock[]>(count);  // zeroed
    // The first block follows the 4-byte count word and the 8-byte entries: with 3 blocks, at 28.
    // Later offsets stay zero because they depend on the compressed sizes before them.
    blocks[0].offset = 8 * count + 4;
    return blocks;
}

std::unique_ptr<HFSPlusCmpfRsrcBlock[]> BVHFSCompressionStructsHelper::createPerBlockHeadersForSize(int64_t size)
{
    return createPerBlockHeadersForBlocks(uint32_t(blocksRequiredForUncompressedSize(size)));
}

std::unique_ptr<HFSPlusCmpfEnd> BVHFSCompressionStructsHelper::createFooter()
{
    auto footer = std::make_unique<HFSPlusCmpfEnd>();
    std::memset(footer.get(), 0, sizeof *footer);
    // 24 reserved bytes and two 2-byte offsets put the type list at 28.
    footer->typeListOffset = 28;
    footer->nameListOffset = 50;
    footer->typeCountMinusOne = 0;
    footer->resourceType = 0x636D7066;  // 'cmpf' once big-endian
    // Counted from the type list: 28 + 10 = 38, where resourceIdAndName lies.
    footer->referenceListInfo = 10;
    const uint8_t idAndName[4] = {0x00, 0x01, 0xFF, 0xFF};
    std::memcpy(&footer->resourceIdAndName, idAndName, sizeof idAndName);
    return footer;
}

std::unique_ptr<HFSPlusDecmpfs> BVHFSCompressionStructsHelper::createDecmpfsStructForSize(int64_t size)
{
    auto record = std::make_unique<HFSPlusDecmpfs>();
    record->compression_magic = kDecmpfsMagic;
    record->compression_type = kCompressionTypeResourceFork;
    record->uncompressed_size = uint64_t(size);
    return record;
}

void BVHFSCompressionStructsHelper::flipHFSPlusDecmpfs(HFSPlusDecmpfs* record)
{
    record->compression_magic = little(record->compression_magic);
    record->compression_type = little(record->compression_type);
    record->uncompressed_size = little(record->uncompressed_size);
}

void BVHFSCompressionStructsHelper::flipRsrcHead(HFSPlusCmpfRsrcHead* record)
{
    record->headerSize = big(record->headerSize);
    record->totalSize = big(record->totalSize);
    record->dataSize = big(record->dataSize);
    record->flags = big(record->flags);
}

void BVHFSCompressionStructsHelper::flipRsrcBlockHead(HFSPlusCmpfRsrcBlockHead* record)
{
    // The two words differ in byte order, so they can't share one conversion.
    record->dataSize = big(record->dataSize);
    record->numBlocks = little(record->numBlocks);
}

void BVHFSCompressionStructsHelper::flipRsrcBlock(HFSPlusCmpfRsrcBlock* record)
{
    record->offset = little(record->offset);
    record->size = little(record->size);
}

void BVHFSCompressionStructsHelper::flipHFSPlusCmpfEnd(HFSPlusCmpfEnd* record)
{
    // resourceIdAndName is skipped because createFooter stores it in disk order already; the other
    // fields left out are zero there, which reads the same either way.
    record->typeListOffset = big(record->typeListOffset);
    record->nameListOffset = big(record->nameListOffset);
    record->typeCountMinusOne = big(record->typeCountMinusOne);
    record->resourceType = big(record->resourceType);
    record->referenceListInfo = big(record->referenceListInfo);
}
