#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <zlib.h>

#include <cstring>

#include "BVHFSUncompressor.h"
#include "EngineFixture.h"
#include "HFSCompression.h"
#include "HFSFileLayer.h"

namespace {

using Representation = BVHFSCompressedFileRepresentation;
using compressedfiles::State;
using compressedfiles::stateOf;

void putLE32(std::vector<uint8_t>& image, size_t at, uint32_t value)
{
    for (int k = 0; k < 4; ++k) {
        image[at + size_t(k)] = uint8_t(value >> (8 * k));
    }
}

// An image laid out as the builder lays it out, of blocks that each hold
// the given bytes: lets a test make blocks the builder never would.
std::vector<uint8_t> imageOfBlocks(const std::vector<std::vector<uint8_t>>& blocks)
{
    const uint32_t n = uint32_t(blocks.size());
    std::vector<uint8_t> image(264 + 8 * size_t(n));
    uint32_t offset = 8 * n + 4;
    for (uint32_t k = 0; k < n; ++k) {
        std::vector<uint8_t> compressed(compressBound(uLong(blocks[k].size())));
        uLongf length = uLongf(compressed.size());
        ::compress2(compressed.data(), &length, blocks[k].data(), uLong(blocks[k].size()), 5);
        putLE32(image, 264 + 8 * k, offset);
        putLE32(image, 264 + 8 * k + 4, uint32_t(length));
        image.insert(image.end(), compressed.begin(), compressed.begin() + long(length));
        offset += uint32_t(length);
    }
    const uint32_t dataLength = uint32_t(image.size()) - 256;
    auto putBE32 = [&](size_t at, uint32_t value) {
        for (int k = 0; k < 4; ++k) {
            image[at + size_t(k)] = uint8_t(value >> (24 - 8 * k));
        }
    };
    putBE32(0, 256);
    putBE32(4, 256 + dataLength);
    putBE32(8, dataLength);
    putBE32(12, 50);
    putBE32(256, dataLength - 4);
    putLE32(image, 260, n);
    std::vector<uint8_t> map(50);
    map[25] = 28;
    map[27] = 50;
    std::memcpy(map.data() + 30, "cmpf", 4);
    map[37] = 10;
    map[39] = 1;
    map[40] = map[41] = 0xFF;
    image.insert(image.end(), map.begin(), map.end());
    return image;
}

std::vector<uint8_t> decmpfsHeader(uint64_t size, uint32_t type = 4, const char* magic = "fpmc")
{
    std::vector<uint8_t> header(16);
    std::memcpy(header.data(), magic, 4);
    putLE32(header, 4, type);
    for (int k = 0; k < 8; ++k) {
        header[8 + size_t(k)] = uint8_t(size >> (8 * k));
    }
    return header;
}

std::vector<uint8_t> withoutLastByte(std::vector<uint8_t> bytes)
{
    bytes.pop_back();
    return bytes;
}

// Rewrites a compressed file's fork in place (flag cleared and set around it).
void replaceImage(const std::string& path, const std::vector<uint8_t>& image)
{
    HFSFileLayer& files = HFSFileLayer::current();
    ASSERT_TRUE(HFSCompression::setFile(path, false));
    int fd = -1;
    ASSERT_EQ(0, files.openResourceFork(path, O_WRONLY | O_TRUNC, 0, fd));
    ASSERT_EQ(ssize_t(image.size()), ::write(fd, image.data(), image.size()));
    ::close(fd);
    ASSERT_TRUE(HFSCompression::setFile(path, true));
}

class ExpanderTest : public EngineTest {};

TEST_F(ExpanderTest, DamagedImagesAreRefusedAndLeftAsTheyWere)
{
    const auto data = testfiles::compressibleBytes(3 * 65536 + 100);
    const struct {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> damage;
        int code;
    } cases[] = {
        {"truncated", [](std::vector<uint8_t>& image) { image.resize(image.size() / 2); }, 706},
        {"oversized entry", [](std::vector<uint8_t>& image) { putLE32(image, 264 + 4, 65537); }, 706},
        {"count beyond the fork", [](std::vector<uint8_t>& image) { putLE32(image, 260, 100000000); }, 706},
        {"bad zlib", [](std::vector<uint8_t>& image) { std::memset(image.data() + 264 + 32, 0xAB, 16); }, 706},
        {"entry out of order", [](std::vector<uint8_t>& image) { putLE32(image, 264 + 8, 4); }, 706},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = makeFile(c.name, data);
        ASSERT_TRUE(Representation::compressInPlacePath(path));
        auto image = compressedfiles::imageOf(path);
        c.damage(image);
        replaceImage(path, image);
        CRError error;
        EXPECT_FALSE(BVHFSUncompressor::expandInPlacePath(path, &error));
        EXPECT_EQ(c.code, error.code);
        EXPECT_EQ("Source data cannot be uncompressed", error.description);
        EXPECT_TRUE(HFSCompression::isFileUFCompressed(path)) << "the flag is back";
        EXPECT_EQ(image, compressedfiles::imageOf(path));
        EXPECT_TRUE(leftovers().empty());
    }
}

// Bytes that no longer begin with an image were written by a program that
// does not know the layout: they are the file's contents now, and only the
// markers go. Never the old image, never 706 for what the user wrote.
TEST_F(ExpanderTest, BytesThatAreNoImageAnyMoreAreKeptAsWritten)
{
    const auto data = testfiles::compressibleBytes(3 * 65536 + 100);
    const struct {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> write;
    } cases[] = {
        {"cut inside the resource header", [](std::vector<uint8_t>& image) { image.resize(10); }},
        {"emptied", [](std::vector<uint8_t>& image) { image.clear(); }},
        {"rewritten with text", [](std::vector<uint8_t>& image) { image.assign(70000, 'x'); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = makeFile(c.name, data);
        ASSERT_TRUE(Representation::compressInPlacePath(path));
        auto image = compressedfiles::imageOf(path);
        c.write(image);
        replaceImage(path, image);
        CRError error;
        uint64_t written = 0;
        EXPECT_TRUE(BVHFSUncompressor::expandInPlacePath(path, &error, nullptr, &written)) << error.description;
        EXPECT_EQ(image, testfiles::readFile(path));
        EXPECT_EQ(image.size(), written);
        EXPECT_EQ(compressedfiles::stateOf(path), compressedfiles::State::Plain);
        EXPECT_TRUE(testfiles::rawAttributeNames(path).empty());
        EXPECT_TRUE(leftovers().empty());
    }
}

// One rule for every reader: an image that does not decode to exactly the
// size its header states is damaged, and the expander leaves it as it is
// rather than writing shifted or cut contents.
TEST_F(ExpanderTest, OnlyImagesOfExactlyTheStatedSizeExpand)
{
    const auto full = testfiles::compressibleBytes(65536, 1);
    const auto shorter = testfiles::compressibleBytes(65535, 2);
    const auto tail = testfiles::compressibleBytes(1000, 3);
    const uint64_t size = 2 * 65536 + 1000;
    const struct {
        const char* name;
        std::vector<std::vector<uint8_t>> blocks;
        std::vector<uint8_t> header;
        bool expands;
    } cases[] = {
        {"whole", {full, full, tail}, decmpfsHeader(size), true},
        {"a middle block inflates short", {full, shorter, tail}, decmpfsHeader(size - 1), false},
        {"the first block inflates short", {shorter, full, tail}, decmpfsHeader(size - 1), false},
        {"header states more", {full, full, tail}, decmpfsHeader(size + 1), false},
        {"header states less", {full, full, tail}, decmpfsHeader(size - 1), false},
        {"header states a block more", {full, full, tail}, decmpfsHeader(size + 65536), false},
        {"header states a block less", {full, full, tail}, decmpfsHeader(2 * 65536), false},
        {"header states nothing", {full, full, tail}, decmpfsHeader(0), false},
        {"no blocks for stated bytes", {}, decmpfsHeader(1), false},
        {"header of another type", {full, full, tail}, decmpfsHeader(size, 3), false},
        {"header without its magic", {full, full, tail}, decmpfsHeader(size, 4, "cmpf"), false},
        {"header cut short", {full, full, tail}, withoutLastByte(decmpfsHeader(size)), false},
        {"header of an absurd size", {full, full, tail}, decmpfsHeader(~uint64_t(0)), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = makeFile(c.name, testfiles::compressibleBytes(size, 4));
        ASSERT_TRUE(Representation::compressInPlacePath(path));
        const auto image = imageOfBlocks(c.blocks);
        replaceImage(path, image);
        ASSERT_EQ(0, HFSFileLayer::current().setAttribute(path, "com.apple.decmpfs", c.header.data(), c.header.size()));
        CRError error;
        uint64_t written = 0;
        EXPECT_EQ(c.expands, BVHFSUncompressor::expandInPlacePath(path, &error, nullptr, &written));
        if (c.expands) {
            std::vector<uint8_t> contents;
            for (const auto& block : c.blocks) {
                contents.insert(contents.end(), block.begin(), block.end());
            }
            EXPECT_EQ(contents, testfiles::readFile(path));
            EXPECT_EQ(size, written);
        } else {
            EXPECT_EQ(706, error.code);
            EXPECT_TRUE(HFSCompression::isFileUFCompressed(path)) << "the flag is back";
            EXPECT_EQ(image, compressedfiles::imageOf(path));
            std::vector<uint8_t> header;
            HFSFileLayer::current().getAttribute(path, "com.apple.decmpfs", &header);
            EXPECT_EQ(c.header, header);
        }
        EXPECT_TRUE(leftovers().empty());
    }
}

TEST_F(ExpanderTest, RefusalsOfTheExpander)
{
    const auto data = testfiles::compressibleBytes(100000);
    const std::string plain = makeFile("plain", data);
    CRError error;
    EXPECT_FALSE(BVHFSUncompressor::expandInPlacePath(plain, &error));
    EXPECT_EQ(705, error.code);
    EXPECT_EQ("Source file is not compressed at " + plain, error.description);
    EXPECT_EQ(data, testfiles::readFile(plain));

    // Held open for writing by another process at the end: stays compressed.
    const std::string busy = makeFile("busy", data);
    ASSERT_TRUE(Representation::compressInPlacePath(busy));
    const auto image = compressedfiles::imageOf(busy);
    int ready[2], release[2];
    ASSERT_EQ(0, ::pipe(ready));
    ASSERT_EQ(0, ::pipe(release));
    const pid_t child = ::fork();
    if (child == 0) {
        const int fd = ::open(busy.c_str(), O_WRONLY | O_APPEND);
        (void)!::write(ready[1], fd >= 0 ? "y" : "n", 1);
        char c;
        (void)!::read(release[0], &c, 1);
        ::_exit(0);
    }
    char c = 0;
    ASSERT_EQ(1, ::read(ready[0], &c, 1));
    EXPECT_FALSE(BVHFSUncompressor::expandInPlacePath(busy));
    (void)!::write(release[1], "x", 1);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(State::Compressed, stateOf(busy));
    EXPECT_EQ(image, compressedfiles::imageOf(busy));
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(ExpanderTest, ZeroBlocksExpandToAnEmptyFile)
{
    const std::string path = folder / "empty";
    auto representation = Representation::createFromData({});
    ASSERT_TRUE(representation);
    ASSERT_TRUE(representation->saveToHFSCompressedFile(path));
    EXPECT_EQ(State::Compressed, stateOf(path));
    uint64_t compressed = 1, uncompressed = 1;
    EXPECT_TRUE(BVHFSUncompressor::expandInPlacePath(path, nullptr, &compressed, &uncompressed));
    EXPECT_EQ(State::Plain, stateOf(path));
    EXPECT_TRUE(testfiles::readFile(path).empty());
    EXPECT_EQ(0u, uncompressed);
}

}  // namespace
