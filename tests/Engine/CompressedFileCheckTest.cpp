// What BVCompressedFileCheck finds a file to hold, and what it costs: an
// intact compressed file is judged without inflating a block.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>

#include "BVCompressedFileCheck.h"
#include "BVCompressionSignature.h"
#include "EngineFixture.h"
#include "FileDescriptor.h"
#include "HFSFileLayer.h"
#include "WorkProgress.h"

namespace {

using Kind = BVCompressedFileCheck::Kind;
using Representation = BVHFSCompressedFileRepresentation;

class CompressedFileCheckTest : public EngineTest {
protected:
    // 197108 bytes: three full blocks of 65536 and a fourth of 500, so the image holds several
    // blocks and ends with a short one.
    const std::vector<uint8_t> data = testfiles::compressibleBytes(3 * 65536 + 500, 5);

    // Uses EXPECT because gtest's ASSERT macros return without a value and do not compile in a
    // function that returns a string. After a failure the path is still returned and the case goes
    // on.
    std::string compressed(const std::string& name)
    {
        const std::string path = folder / name;
        testfiles::writeFile(path, data);
        EXPECT_TRUE(Representation::compressInPlacePath(path));
        return path;
    }
    // Signed now, its own time a while back: as the helper leaves a file.
    std::string signedCompressed(const std::string& name)
    {
        const std::string path = compressed(name);
        // The signature holds the signing time and the size of the uncompressed data, not the
        // length of the image.
        const auto archive = BVCompressionSignature{double(::time(nullptr)), data.size()}.encode();
        EXPECT_EQ(0, HFSFileLayer::current().setAttribute(path, BVCompressionSignature::kAttributeName,
                                                          archive.data(), archive.size()));
        // Both times go far behind the signature's own, so the file does not look modified since
        // it was signed. This has to come after the writes, which would set the modification time
        // to now again.
        const struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
        EXPECT_EQ(0, ::utimensat(AT_FDCWD, path.c_str(), old, 0));
        return path;
    }
    static void append(const std::string& path, const std::string& text)
    {
        // A plain append puts the text behind the image and leaves the attributes alone, as a
        // program that knows nothing of the layout would.
        const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
        ASSERT_EQ(ssize_t(text.size()), ::write(fd, text.data(), text.size()));
        ::close(fd);
    }
};

TEST_F(CompressedFileCheckTest, KindsSizesAndTheCostOfTellingThem)
{
    // Measured on a reference file, not written as a number. The cases compress the same data, so
    // their images must come out at the same length.
    const off_t imageLength = off_t(compressedfiles::imageOf(compressed("reference")).size());
    const struct {
        const char* name;
        // Called inside the loop, so a case's file is made just before it is checked and a failure
        // in making it carries the case's name.
        std::function<std::string()> make;
        bool lookForStrippedCopy;
        Kind kind;
        // For a compressed file this is the uncompressed size, with appended bytes added: 197108 +
        // 4 = 197112. For a damaged header it falls back to the length of the bytes as they lie
        // there.
        uint64_t contentSize;
        off_t imageLength;
        bool inflates;
    } cases[] = {
        {"plain", [this] { testfiles::writeFile(folder / "plain", data); return folder / "plain"; },
         true, Kind::Plain, data.size(), 0, false},
        {"compressed and signed", [this] { return signedCompressed("signed"); }, false, Kind::Compressed,
         data.size(), imageLength, false},
        {"compressed without a signature", [this] { return compressed("unsigned"); }, false,
         Kind::Compressed, data.size(), imageLength, false},
        {"touched since its signature",
         [this] {
             const std::string path = signedCompressed("touched");
             // Null times mean now, which is no longer earlier than the signature. The file is
             // intact and still found compressed, but blocks have to be inflated to tell.
             EXPECT_EQ(0, ::utimensat(AT_FDCWD, path.c_str(), nullptr, 0));
             return path;
         },
         false, Kind::Compressed, data.size(), imageLength, true},
        {"appended to",
         [this] {
             const std::string path = signedCompressed("appended");
             append(path, "tail");
             return path;
         },
         false, Kind::Appended, data.size() + 4, imageLength, true},
        {"appended to, without a signature",
         [this] {
             const std::string path = compressed("appended-unsigned");
             // Unlike the intact unsigned file, which is judged without inflating, this one has
             // bytes behind its image and costs inflation.
             append(path, "tail");
             return path;
         },
         false, Kind::Appended, data.size() + 4, imageLength, true},
        {"rewritten",
         [this] {
             const std::string path = signedCompressed("rewritten");
             testfiles::writeFile(path, "new");
             return path;
         },
         false, Kind::Rewritten, 3, 0, false},
        {"a resource fork of its own",
         [this] {
             const std::string path = folder / "forked";
             FileDescriptor fork;
             // Just the resource fork gets bytes, so the content size expected is 0 and the fork
             // alone must not make the file count as compressed.
             EXPECT_EQ(0, HFSFileLayer::current().openResourceFork(path, O_WRONLY | O_CREAT, 0644, *fork.out()));
             EXPECT_TRUE(FileDescriptor::writeAll(fork.get(), "fork", 4));
             return path;
         },
         true, Kind::Plain, 0, 0, false},
        {"a stripped copy, not looked for",
         [this] {
             // Copies the image's bytes but no attributes. Unless the caller asks for stripped
             // copies, that is a plain file as long as the image.
             testfiles::writeFile(folder / "copy", testfiles::readFile(compressed("source")));
             return folder / "copy";
         },
         false, Kind::Plain, uint64_t(imageLength), 0, false},
        {"a stripped copy, looked for",
         [this] {
             testfiles::writeFile(folder / "copy-2", testfiles::readFile(compressed("source-2")));
             return folder / "copy-2";
         },
         true, Kind::StrippedCopy, data.size(), imageLength, true},
        {"a header no builder wrote",
         [this] {
             const std::string path = compressed("bad-header");
             // Replaces the header with four bytes, its magic and nothing more, so neither type
             // nor size can be read from it.
             EXPECT_EQ(0, HFSFileLayer::current().setAttribute(path, "com.apple.decmpfs", "fpmc", 4));
             return path;
         },
         false, Kind::Damaged, uint64_t(imageLength), 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = c.make();
        FileDescriptor fd(::open(path.c_str(), O_RDONLY));
        struct stat st {};
        ASSERT_EQ(0, ::fstat(fd.get(), &st));
        std::atomic<uint64_t> inflated{0};
        // Counting starts after make(), so work done while preparing the file is not charged to
        // the check.
        WorkProgress::setCounters(nullptr, &inflated);
        BVCompressedFileCheck::Result result;
        const int error = BVCompressedFileCheck::check(fd.get(), st, result, c.lookForStrippedCopy);
        // Detached before the assertion below, which may leave the test: the counter is a local of
        // this loop pass, and the pointer to it must not outlive it.
        WorkProgress::setCounters(nullptr, nullptr);
        // A damaged file is a finding, reported in result.kind, and not an error of the check, so
        // 0 is expected for that case too.
        ASSERT_EQ(0, error);
        EXPECT_EQ(c.kind, result.kind) << BVCompressedFileCheck::nameOf(result.kind);
        EXPECT_EQ(c.contentSize, result.contentSize);
        EXPECT_EQ(c.imageLength, result.imageLength);
        EXPECT_EQ(c.inflates, inflated.load() > 0) << inflated.load() << " bytes inflated";
    }
}

}  // namespace
