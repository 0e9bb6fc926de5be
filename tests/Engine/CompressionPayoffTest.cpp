#include <sys/stat.h>
#include <zlib.h>

#include "CRExtendedAttributesHelper.h"
#include "EngineFixture.h"
#include "Ext4Volume.h"

namespace {

using Representation = BVHFSCompressedFileRepresentation;
using compressedfiles::State;
using compressedfiles::stateOf;

// A real gzip file of the given contents, as gzip writes it.
std::vector<uint8_t> gzipped(const std::vector<uint8_t>& contents, const std::string& scratch)
{
    gzFile file = ::gzopen(scratch.c_str(), "wb9");
    ::gzwrite(file, contents.data(), unsigned(contents.size()));
    ::gzclose(file);
    return testfiles::readFile(scratch);
}

blkcnt_t allocationOf(const std::string& path)
{
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_blocks;
}

struct Case {
    const char* name;
    std::vector<uint8_t> data;
    bool pays;
};

class CompressionPayoffTest : public EngineTest {
protected:
    // Each file is compressed only when that frees at least one block;
    // otherwise it is "cannot be compressed" and stays exactly as it was.
    void expectPayoff(const std::string& where, const std::string& temporaryFolder, const std::vector<Case>& cases)
    {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            const std::string path = where + "/" + c.name;
            testfiles::writeFile(path, c.data);
            const blkcnt_t before = allocationOf(path);
            CRError error;
            uint64_t saved = 0;
            const bool compressed = Representation::compressInPlacePath(path, &error, &saved);
            EXPECT_EQ(c.pays, compressed) << error.description;
            if (c.pays) {
                EXPECT_EQ(State::Compressed, stateOf(path));
                EXPECT_EQ(c.data, compressedfiles::contentsOf(path));
                EXPECT_GE(saved, 4096u);
                EXPECT_EQ(uint64_t(before - allocationOf(path)) * 512, saved);
            } else {
                EXPECT_EQ(704, error.code);
                EXPECT_EQ("Source data cannot be compressed", error.description);
                EXPECT_EQ(State::Plain, stateOf(path));
                EXPECT_EQ(c.data, testfiles::readFile(path));
                EXPECT_EQ(before, allocationOf(path));
            }
            EXPECT_TRUE(leftoversIn(temporaryFolder).empty());
        }
    }
};

TEST_F(CompressionPayoffTest, OnlyAReplacementThatFreesABlockIsKept)
{
    const auto text = testfiles::compressibleBytes(4 << 20, 3);
    expectPayoff(folder.path(), temporary, {
                                    // Fits in a block already: nothing to gain.
                                    {"text-4096", testfiles::compressibleBytes(4096, 5), false},
                                    // Deflate's stored blocks make it larger than it was.
                                    {"random-20000", testfiles::randomBytes(20000, 9), false},
                                    {"archive.gz", gzipped(text, folder / "scratch.gz"), false},
                                    {"text-4MiB", text, true},
                                });
}

// On ext4 the layer's attributes do not fit in a 256-byte inode and take a
// block of their own, which a file system without that cost would not show.
TEST_F(CompressionPayoffTest, OnExt4TheAttributeBlockCounts)
{
    Ext4Volume volume;
    if (!volume.mounted()) {
        GTEST_SKIP() << "no ext4 volume: " << volume.unavailable();
    }
    // The volume's image lies in the usual temporary folder; the engine's
    // files go to the volume's own.
    const std::string volumeTemporary = volume / "tmp";
    ::mkdir(volumeTemporary.c_str(), 0700);
    ::setenv("TMPDIR", volumeTemporary.c_str(), 1);
    // 8 KiB of text compresses into one block, plus one for the attributes:
    // no gain. 12 KiB saves one block.
    expectPayoff(volume.path(), volumeTemporary, {
                                    {"text-4096", testfiles::compressibleBytes(4096, 5), false},
                                    {"text-8192", testfiles::compressibleBytes(8192, 6), false},
                                    {"text-12288", testfiles::compressibleBytes(12288, 7), true},
                                    {"random-20000", testfiles::randomBytes(20000, 9), false},
                                });

    // The uncompressable marker a refused file gets stays inside the inode.
    const std::string refused = volume / "text-8192";
    const blkcnt_t before = allocationOf(refused);
    ASSERT_TRUE(CRExtendedAttributesHelper::setUncompressableAttributeAt(refused));
    EXPECT_EQ(before, allocationOf(refused));
    ::setenv("TMPDIR", temporary.c_str(), 1);
}

}  // namespace
