/*
 * Reads files back through a mounted view and compares them with bytes kept in memory. Each test
 * puts its files in the folder first, compressed or plain, and calls mount() only then, so later
 * reads of the same paths go through the view while view->real() gives the path beneath it. The
 * tests cover sizes around block boundaries, offsets past 4 GiB, memory mapping and concurrent
 * readers.
 */
#include <sys/mman.h>

#include <random>
#include <thread>

#include "ViewFixture.h"

namespace {

constexpr size_t kBlock = 65536;

struct SizeCase {
    const char* name;
    size_t size;
};

// Every block boundary that matters, around one block and a few.
const SizeCase kSizes[] = {
    {"one-block-less-one", kBlock - 1}, {"one-block", kBlock},      {"one-block-and-one", kBlock + 1},
    {"two-blocks", 2 * kBlock},         {"three-and-a-bit", 3 * kBlock + 17},
    {"a-megabyte-and-odd", (1 << 20) + 4093},
};

}  // namespace

class ViewReadTest : public ViewTest {};

TEST_F(ViewReadTest, CompressedFilesReadAsTheirContentsWholeAtOffsetsAndMapped)
{
    // Filled in the order of kSizes, so contents[i] stays the expected bytes of kSizes[i] in the
    // loop below.
    std::vector<std::vector<uint8_t>> contents;
    for (const auto& c : kSizes) {
        contents.push_back(testfiles::compressibleBytes(c.size, uint32_t(c.size)));
        compressedFile(c.name, contents.back());
    }
    // A plain file and an empty one stand beside the compressed ones, so the same view must serve
    // all three kinds.
    testfiles::writeFile(folder + "/plain-small", std::string("just a few bytes\n"));
    testfiles::writeFile(folder + "/empty", std::string());
    mount();

    // The fixed seed gives the same offsets and sizes in each run, so a failing read can be
    // repeated.
    std::mt19937 random(7);
    for (size_t i = 0; i < std::size(kSizes); ++i) {
        const std::string path = folder + "/" + kSizes[i].name;
        const auto& expected = contents[i];
        SCOPED_TRACE(kSizes[i].name);
        EXPECT_EQ(expected, testfiles::readFile(path));

        struct stat st {};
        ASSERT_EQ(0, ::stat(path.c_str(), &st));
        EXPECT_EQ(off_t(expected.size()), st.st_size) << "ls -l shows the contents' size";
        struct stat real {};
        ASSERT_EQ(0, ::stat(view->real(kSizes[i].name).c_str(), &real));
        EXPECT_EQ(real.st_blocks, st.st_blocks) << "du shows the space really used";
        // st_blocks counts units of 512 bytes whatever the file system's block size. The smallest
        // case, 65535 bytes, therefore has to fit in 127 units (65024 bytes), as 128 would already
        // be 65536.
        EXPECT_LT(st.st_blocks * 512, off_t(expected.size()));

        // Reads across each block boundary and at random places.
        for (size_t boundary = kBlock; boundary < expected.size(); boundary += kBlock) {
            // Takes three bytes before the boundary and four from it on. With 65537 bytes only one
            // lies past the boundary, so the expected end is clipped from 65540 to 65537 and four
            // bytes must come back. Files of one block or less have no inner boundary and skip
            // this loop.
            const auto bytes = readAt(path, off_t(boundary - 3), 7);
            EXPECT_EQ(std::vector<uint8_t>(expected.begin() + long(boundary) - 3,
                                           expected.begin() + long(std::min(boundary + 4, expected.size()))),
                      bytes)
                << "at " << boundary;
        }
        for (int k = 0; k < 20; ++k) {
            // The offset is below the file's size, so at least one byte is expected. The length
            // may run over several blocks or past the end, where the read must come back short.
            const size_t offset = random() % expected.size();
            const size_t size = 1 + random() % 200000;
            const size_t end = std::min(expected.size(), offset + size);
            EXPECT_EQ(std::vector<uint8_t>(expected.begin() + long(offset), expected.begin() + long(end)),
                      readAt(path, off_t(offset), size))
                << offset << "+" << size;
        }
        EXPECT_TRUE(readAt(path, off_t(expected.size()), 10).empty()) << "nothing past the end";

        const int fd = ::open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        // A mapping gets its bytes by page faults rather than read calls, and the comparison goes
        // through the whole length, the partly filled last page included.
        void* mapped = ::mmap(nullptr, expected.size(), PROT_READ, MAP_SHARED, fd, 0);
        ASSERT_NE(MAP_FAILED, mapped);
        EXPECT_EQ(0, std::memcmp(mapped, expected.data(), expected.size()));
        ::munmap(mapped, expected.size());
        ::close(fd);
    }
    EXPECT_EQ(std::string("just a few bytes\n"), [&] {
        auto bytes = testfiles::readFile(folder + "/plain-small");
        return std::string(bytes.begin(), bytes.end());
    }());
    EXPECT_TRUE(testfiles::readFile(folder + "/empty").empty());
}

TEST_F(ViewReadTest, ASparseFileBeyondFourGibibytesReadsRightAtItsEnd)
{
    // Text at the start and just past 4 GiB, zeros between: the offsets of
    // the last blocks no longer fit 32 bits.
    const std::string path = folder + "/sparse";
    // This is 4294979641, which is 12345 bytes into block 65536 when counted in blocks of 65536
    // bytes. The 70000 bytes of the tail thus start inside one block and end in the next.
    const off_t far = (off_t(1) << 32) + 12345;
    const auto head = testfiles::compressibleBytes(100000, 3);
    const auto tail = testfiles::compressibleBytes(70000, 4);
    {
        const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        // Allocated (reading as zeros) so that the image frees space and
        // the engine takes it.
        ASSERT_EQ(0, ::fallocate(fd, 0, 0, far + off_t(tail.size())));
        ASSERT_EQ(ssize_t(head.size()), ::pwrite(fd, head.data(), head.size(), 0));
        ASSERT_EQ(ssize_t(tail.size()), ::pwrite(fd, tail.data(), tail.size(), far));
        ::close(fd);
    }
    CRError error;
    // Compressed before mount(), so the engine works on the real file and not through a view.
    ASSERT_TRUE(BVHFSCompressedFileRepresentation::compressInPlacePath(path, &error)) << error.description;
    mount();

    struct stat st {};
    ASSERT_EQ(0, ::stat(path.c_str(), &st));
    EXPECT_EQ(far + off_t(tail.size()), st.st_size);
    EXPECT_EQ(head, readAt(path, 0, head.size()));
    // Asks for 100 bytes more than the file has; equality with the tail also shows that the read
    // stops at the end.
    EXPECT_EQ(tail, readAt(path, far, tail.size() + 100));
    // Ends right where the tail begins, so these zeros share a block with the tail's first bytes.
    EXPECT_EQ(std::vector<uint8_t>(4096, 0), readAt(path, far - 4096, 4096)) << "zeros between";
}

TEST_F(ViewReadTest, ManyReadersAtOnceEachGetTheirBytes)
{
    std::vector<std::vector<uint8_t>> contents;
    for (int i = 0; i < 4; ++i) {
        contents.push_back(testfiles::compressibleBytes(600000 + size_t(i) * 70001, uint32_t(10 + i)));
        compressedFile("file" + std::to_string(i), contents.back());
    }
    mount();

    std::atomic<int> mismatches {0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 8; ++t) {
        // Eight threads over four files make two readers for each file, each with its own
        // descriptor. They only read contents, which no longer changes once they start, and report
        // through the atomic counter.
        readers.emplace_back([&, t] {
            std::mt19937 generator {uint32_t(t)};
            const int file = t % 4;
            const std::string path = folder + "/file" + std::to_string(file);
            const int fd = ::open(path.c_str(), O_RDONLY);
            for (int k = 0; k < 200; ++k) {
                const auto& expected = contents[size_t(file)];
                const size_t offset = generator() % expected.size();
                const size_t size = 1 + generator() % 150000;
                std::vector<uint8_t> bytes(size);
                const ssize_t n = ::pread(fd, bytes.data(), size, off_t(offset));
                const size_t end = std::min(expected.size(), offset + size);
                // A failed open needs no check of its own: pread on -1 returns -1, which differs
                // from the expected length, and the comparison of bytes is then skipped.
                if (n != ssize_t(end - offset) ||
                    std::memcmp(bytes.data(), expected.data() + offset, end - offset) != 0) {
                    ++mismatches;
                }
            }
            ::close(fd);
        });
    }
    for (auto& reader : readers) {
        reader.join();
    }
    EXPECT_EQ(0, mismatches.load());
}
