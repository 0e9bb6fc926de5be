#include <functional>

#include "ViewFixture.h"

namespace {

std::vector<uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

// Contents of another file, of another size in as many blocks.
const std::vector<uint8_t>& otherContents()
{
    static const auto contents = testfiles::compressibleBytes(240000, 43);
    return contents;
}

void appendRaw(const std::string& path, const std::string& text)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ssize_t(text.size()), ::write(fd, text.data(), text.size()));
    ::close(fd);
}

// A program that does not know the layout wrote the raw bytes of a
// compressed file while no view was mounted.
struct ForeignCase {
    const char* name;
    std::function<void(const std::string& path)> write;
    // What the view then shows; nothing: reads fail.
    std::function<std::optional<std::vector<uint8_t>>(const std::vector<uint8_t>& contents)> shown;
};

const ForeignCase kForeign[] = {
    {"appended (>>)", [](const std::string& p) { appendRaw(p, "a line\n"); },
     [](const std::vector<uint8_t>& c) {
         auto b = c;
         b.insert(b.end(), {'a', ' ', 'l', 'i', 'n', 'e', '\n'});
         return std::optional(b);
     }},
    {"rewritten (>)", [](const std::string& p) { testfiles::writeFile(p, std::string("new text\n")); },
     [](const std::vector<uint8_t>&) { return std::optional(bytesOf("new text\n")); }},
    {"another compressed file's image copied over (cp without -a)",
     [](const std::string& p) {
         const std::string other = p + ".other";
         testfiles::writeFile(other, otherContents());
         ASSERT_TRUE(BVHFSCompressedFileRepresentation::compressInPlacePath(other));
         const auto image = compressedfiles::imageOf(other);
         ::unlink(other.c_str());
         testfiles::writeFile(p, image);
     },
     [](const std::vector<uint8_t>&) { return std::optional(otherContents()); }},
    {"emptied (truncate -s 0)", [](const std::string& p) { ASSERT_EQ(0, ::truncate(p.c_str(), 0)); },
     [](const std::vector<uint8_t>&) { return std::optional(std::vector<uint8_t>()); }},
    {"grown (truncate -s +N)",
     [](const std::string& p) {
         struct stat st {};
         ASSERT_EQ(0, ::stat(p.c_str(), &st));
         ASSERT_EQ(0, ::truncate(p.c_str(), st.st_size + 100));
     },
     [](const std::vector<uint8_t>& c) {
         auto b = c;
         b.resize(b.size() + 100, 0);
         return std::optional(b);
     }},
    {"cut short into its blocks (truncate -s N)",
     [](const std::string& p) { ASSERT_EQ(0, ::truncate(p.c_str(), 2000)); },
     [](const std::vector<uint8_t>&) { return std::optional<std::vector<uint8_t>>(); }},
    {"written into the middle (dd conv=notrunc)",
     [](const std::string& p) {
         const int fd = ::open(p.c_str(), O_WRONLY);
         const std::vector<uint8_t> junk(3000, 0x5a);
         ASSERT_EQ(ssize_t(junk.size()), ::pwrite(fd, junk.data(), junk.size(), 1000));
         ::close(fd);
     },
     [](const std::vector<uint8_t>&) { return std::optional<std::vector<uint8_t>>(); }},
};

}  // namespace

class ViewForeignWritesTest : public ViewTest {};

TEST_F(ViewForeignWritesTest, TheViewServesWhatWasWrittenAndNeverTheOldImage)
{
    const auto contents = testfiles::compressibleBytes(250000, 41);
    for (const auto& c : kForeign) {
        SCOPED_TRACE(c.name);
        view.reset();
        const std::string path = compressedFile("file", contents);
        compressedfiles::waitForNextTimestampTick();
        c.write(path);
        mount();
        const auto expected = c.shown(contents);
        if (!expected) {
            // Where the kernel opens files without the view, the error
            // comes at the first read or write instead of the open.
            const auto refusal = [](int fd, bool write) {
                if (fd < 0) {
                    return errno;
                }
                char byte = 'x';
                errno = 0;
                const ssize_t n = write ? ::pwrite(fd, &byte, 1, 0) : ::pread(fd, &byte, 1, 0);
                const int error = n < 0 ? errno : 0;
                ::close(fd);
                return error;
            };
            EXPECT_EQ(EIO, refusal(::open(path.c_str(), O_RDONLY), false))
                << "damaged: an error, never bytes that may not be the file's";
            EXPECT_EQ(EIO, refusal(::open(path.c_str(), O_WRONLY), true)) << "and nothing changes it";
            // Its whole contents can always be replaced: nothing of the old
            // bytes is read. By `truncate -s 0`, then (damaged anew) by `>`.
            EXPECT_EQ(0, ::truncate(path.c_str(), 0)) << std::strerror(errno);
            EXPECT_EQ(std::vector<uint8_t>(), testfiles::readFile(path));
            EXPECT_EQ(compressedfiles::State::Plain, realState("file"));
            view.reset();
            ::unlink(path.c_str());
            compressedFile("file", contents);
            compressedfiles::waitForNextTimestampTick();
            c.write(path);
            mount();
            const int replacing = ::open(path.c_str(), O_WRONLY | O_TRUNC);
            EXPECT_GE(replacing, 0) << std::strerror(errno);
            EXPECT_EQ(4, ::write(replacing, "new\n", 4));
            ::close(replacing);
            EXPECT_EQ(bytesOf("new\n"), testfiles::readFile(path));
            EXPECT_EQ(compressedfiles::State::Plain, realState("file"));
            view.reset();
            ::unlink(path.c_str());
            continue;
        }
        struct stat st {};
        ASSERT_EQ(0, ::stat(path.c_str(), &st));
        EXPECT_EQ(off_t(expected->size()), st.st_size);
        EXPECT_EQ(*expected, testfiles::readFile(path));

        // Written through the view, it is made plain first and keeps both.
        appendRaw(path, "through the view\n");
        auto after = *expected;
        const std::string more = "through the view\n";
        after.insert(after.end(), more.begin(), more.end());
        EXPECT_EQ(after, testfiles::readFile(path));
        EXPECT_EQ(compressedfiles::State::Plain, realState("file"));
        EXPECT_EQ(after, testfiles::readFile(view->real("file")));
        view.reset();
        ::unlink(path.c_str());
    }
}

TEST_F(ViewForeignWritesTest, AStrippedCopyReadsAsTheBytesItHolds)
{
    // A copy that lost its attributes is a plain file to the view: it is not
    // the view's to guess that a user's file is an image. The helper and
    // `crambler expand` restore it.
    const auto contents = testfiles::compressibleBytes(200000, 42);
    const std::string path = compressedFile("file", contents);
    const auto image = compressedfiles::imageOf(path);
    testfiles::writeFile(folder + "/copy", image);
    mount();
    EXPECT_EQ(image, testfiles::readFile(folder + "/copy"));
    EXPECT_EQ(contents, testfiles::readFile(path));
}
