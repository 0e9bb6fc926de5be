/*
 * Checks that runs of zeros take no disk space once written and that the contents still read back
 * unchanged. The first test feeds BVSparseFileWriter directly with small patterns in pieces of
 * different sizes. The second sends a large sparse file through compression and expansion. Both
 * compare bytes and then the allocation, which is only bounded from above, so a file system that
 * stores less also passes.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "BVHFSUncompressor.h"
#include "BVSparseFileWriter.h"
#include "EngineFixture.h"

namespace {

using Representation = BVHFSCompressedFileRepresentation;

// Counts in units of 512 bytes, whatever the file system's own block size. If lstat fails, the
// zeroed struct makes the answer 0.
blkcnt_t allocationOf(const std::string& path)
{
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_blocks;
}

class SparseExpansionTest : public EngineTest {};

// Only whole zero blocks at their own place in the file become holes; the
// file always gets its full length, also when it ends in a hole.
TEST_F(SparseExpansionTest, WholeZeroBlocksBecomeHoles)
{
    const int probe = ::open(folder.path().c_str(), O_RDONLY | O_DIRECTORY);
    // The sizes below are multiples of the unit of the file system under test, so the cases hold
    // for other block sizes too.
    const size_t unit = BVSparseFileWriter::allocationUnitOf(probe);
    ::close(probe);
    auto bytes = [](size_t size, uint8_t value) { return std::vector<uint8_t>(size, value); };
    auto join = [](std::initializer_list<std::vector<uint8_t>> parts) {
        std::vector<uint8_t> all;
        for (const auto& part : parts) {
            all.insert(all.end(), part.begin(), part.end());
        }
        return all;
    };
    const struct {
        const char* name;
        std::vector<uint8_t> contents;
        size_t pieceSize;  // how much each write hands over
        // With a unit of 4096, "zeros not aligned" is 100 + 8192 + 100 bytes: only the block from
        // 4096 to 8191 is all zeros, so two blocks hold data. "hole across writes" arrives in
        // pieces of 1365 bytes, so its zero blocks must be recognised over several writes.
        size_t dataUnits;  // blocks that must hold data at most
    } cases[] = {
        {"no zeros", bytes(3 * unit, 7), 65536, 3},
        {"all zeros", bytes(5 * unit, 0), 65536, 0},
        {"ends in a hole", join({bytes(unit, 7), bytes(4 * unit, 0)}), 65536, 1},
        {"zeros not aligned", join({bytes(100, 7), bytes(2 * unit, 0), bytes(100, 7)}), 65536, 2},
        {"short zero tail", join({bytes(unit, 7), bytes(unit - 1, 0)}), 65536, 2},
        {"hole across writes", join({bytes(unit / 2, 7), bytes(3 * unit, 0), bytes(10, 7)}), unit / 3, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = folder / c.name;
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        BVSparseFileWriter writer(fd);
        for (size_t at = 0; at < c.contents.size(); at += c.pieceSize) {
            ASSERT_TRUE(writer.write(c.contents.data() + at, std::min(c.pieceSize, c.contents.size() - at)));
        }
        // Has to come before the close: a file ending in a hole gets its full length without a
        // last data write.
        ASSERT_TRUE(writer.finish());
        ::close(fd);
        EXPECT_EQ(c.contents, testfiles::readFile(path));
        EXPECT_LE(size_t(allocationOf(path)) * 512, c.dataUnits * unit);
    }
}

TEST_F(SparseExpansionTest, ASparseFileStaysSparseThroughCompressAndExpand)
{
    const std::string path = folder / "sparse";
    const off_t size = off_t(200) << 20;
    const auto data = testfiles::compressibleBytes(1 << 20);
    {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        // Data at the start, in the middle (not block-aligned) and at the end.
        for (const off_t at : {off_t(0), size / 2 + 123, size - off_t(data.size())}) {
            // The gaps are never written and so become holes. The last piece ends exactly at 200
            // MiB, which gives the file its length.
            ASSERT_EQ(ssize_t(data.size()), ::pwrite(fd, data.data(), data.size(), at));
        }
        ::close(fd);
    }
    // The baseline for the check after expansion, which allows 16 units more: 8192 bytes, or two
    // blocks of 4096.
    const blkcnt_t sparse = allocationOf(path);
    // The data is 3 MiB, so 8 MiB leaves room for overhead yet is far below 200 MiB. Without holes
    // here the rest would prove nothing.
    ASSERT_LT(sparse * 512, 8 << 20) << "the file system here keeps no holes";

    CRError error;
    ASSERT_TRUE(Representation::compressInPlacePath(path, &error)) << error.description;
    ASSERT_TRUE(BVHFSUncompressor::expandInPlacePath(path, &error)) << error.description;

    struct stat st {};
    ASSERT_EQ(0, ::lstat(path.c_str(), &st));
    EXPECT_EQ(size, st.st_size);
    // The data, plus at most one block each side of the unaligned piece.
    EXPECT_LE(st.st_blocks, sparse + 16);
    const int fd = ::open(path.c_str(), O_RDONLY);
    std::vector<uint8_t> piece(data.size());
    for (const off_t at : {off_t(0), size / 2 + 123, size - off_t(data.size())}) {
        ASSERT_EQ(ssize_t(piece.size()), ::pread(fd, piece.data(), piece.size(), at));
        EXPECT_EQ(data, piece) << at;
    }
    std::vector<uint8_t> zeros(65536), read(65536);
    // Offset 50 MiB lies between the end of the first piece at 1 MiB and the middle one past 100
    // MiB, so all 65536 bytes must be zero.
    ASSERT_EQ(ssize_t(read.size()), ::pread(fd, read.data(), read.size(), size / 4));
    EXPECT_EQ(zeros, read);
    ::close(fd);
    EXPECT_TRUE(leftovers().empty());
}

}  // namespace
