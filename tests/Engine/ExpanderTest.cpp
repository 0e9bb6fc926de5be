#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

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
        {"header only", [](std::vector<uint8_t>& image) { image.resize(10); }, 706},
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
