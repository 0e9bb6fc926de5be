/*
 * Checks the markers and values kept in a file's extended attributes, and with them a list-mapping
 * helper and the detection of processes that use a file. The attribute tests share a fixture with
 * a fresh file; they write through the helper or the store, then read the raw attribute or
 * overwrite it to see which stored forms are accepted. Names handed to those classes appear on
 * disk with "user." in front, as the raw checks spell them. The file-usage test forks children
 * that hold a file or folder in use, and two pipes keep each child in place while the parent
 * looks.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <plist/plist.h>

#include <cmath>
#include <optional>

#include <gtest/gtest.h>

#include "BVFileUsage.h"
#include "CRExtendedAttributesHelper.h"
#include "HFSFileLayer.h"
#include "ListAdditions.h"
#include "TWXattrMetadataStore.h"
#include "TemporaryFolder.h"

namespace {

using Helper = CRExtendedAttributesHelper;

class MarkersTest : public ::testing::Test {
protected:
    // folder must stay declared before file, whose initializer uses it: members are initialized in
    // the order of their declaration.
    TemporaryFolder folder;
    std::string file = folder / "file";
    void SetUp() override { testfiles::writeFile(file, "contents"); }
};

TEST_F(MarkersTest, UncompressableMarkerFollowsTheModificationTime)
{
    ASSERT_TRUE(Helper::setUncompressableAttributeAt(file));
    EXPECT_TRUE(Helper::isUncompressableAttributeSetAt(file));
    EXPECT_TRUE(Helper::isUncompressableAttributeValidAt(file));
    ASSERT_EQ(16u, testfiles::rawAttribute(file, "user.com.brisvalenton.cramble.exclude").size());

    // Permissions and attributes leave the modification time alone.
    ::chmod(file.c_str(), 0600);
    // Both changes do update the file's status-change time, so a marker tied to that time would
    // fail the next check.
    HFSFileLayer::current().setAttribute(file, "other", "x", 1);
    EXPECT_TRUE(Helper::isUncompressableAttributeValidAt(file));

    // The first slot leaves the access time alone, the second sets the modification time to a
    // moment in January 1970. That is earlier than the time the marker was made with, so any
    // difference makes it stale, not just a newer time.
    const struct timespec later[2] = {{0, UTIME_OMIT}, {1234567, 89}};
    ::utimensat(AT_FDCWD, file.c_str(), later, 0);
    EXPECT_FALSE(Helper::isUncompressableAttributeValidAt(file, false));
    EXPECT_TRUE(Helper::isUncompressableAttributeSetAt(file)) << "kept without deleteIfNotValid";
    EXPECT_FALSE(Helper::isUncompressableAttributeValidAt(file, true));
    EXPECT_FALSE(Helper::isUncompressableAttributeSetAt(file)) << "a stale marker is removed on request";

    // Another build's 8-byte layout is never valid and never removed.
    HFSFileLayer::current().setAttribute(file, Helper::kUncompressableAttribute, "12345678", 8);
    EXPECT_FALSE(Helper::isUncompressableAttributeValidAt(file, true));
    EXPECT_TRUE(Helper::isUncompressableAttributeSetAt(file));
    // The first call removes the 8-byte value, which shows that explicit removal ignores the
    // layout. The second finds nothing and answers false.
    EXPECT_TRUE(Helper::removeUncompressableAttributeAt(file));
    EXPECT_FALSE(Helper::removeUncompressableAttributeAt(file));
}

TEST_F(MarkersTest, SignatureRoundTripsAndForeignValuesReadAsNone)
{
    ASSERT_TRUE(Helper::setCompressionSignature(CRCompressionSignature::signatureWithUncompressedSize(10000000), file));
    auto signature = Helper::compressionSignatureAtPath(file);
    ASSERT_TRUE(signature);
    EXPECT_EQ(10000000u, signature->uncompressedSize());
    // The age is measured against the clock, so a few seconds are allowed, in either direction.
    EXPECT_LT(std::fabs(signature->age()), 5.0);

    // The stored value is the keyed archive the format describes.
    auto archive = TWXattrMetadataStore::dataForKey(Helper::kSignatureAttribute, file, false);
    ASSERT_TRUE(archive);
    plist_t parsed = nullptr;
    plist_from_bin(reinterpret_cast<const char*>(archive->data()), uint32_t(archive->size()), &parsed);
    ASSERT_TRUE(parsed) << "binary property list";
    char* archiver = nullptr;
    // libplist hands out a copy of the string that the caller frees, while the nodes from the item
    // getters belong to the tree and go with plist_free on the root.
    plist_get_string_val(plist_dict_get_item(parsed, "$archiver"), &archiver);
    EXPECT_STREQ("NSKeyedArchiver", archiver);
    free(archiver);
    plist_t classInfo = plist_array_get_item(plist_dict_get_item(parsed, "$objects"), 2);
    char* className = nullptr;
    plist_get_string_val(plist_dict_get_item(classInfo, "$classname"), &className);
    EXPECT_STREQ("CRCompressionSignature", className);
    free(className);
    plist_free(parsed);

    // Each value replaces the signature stored before: empty, plain text, an XML list with an
    // empty dictionary, and a binary list cut off one byte after its 8-byte signature.
    const std::vector<std::string> foreign = {"", "not an archive", "<plist><dict/></plist>",
                                              std::string("bplist00\x08", 9)};
    for (const auto& value : foreign) {
        HFSFileLayer::current().setAttribute(file, Helper::kSignatureAttribute, value.data(), value.size());
        EXPECT_FALSE(Helper::compressionSignatureAtPath(file)) << value;
    }
    // Signature with a time in the future has a negative age.
    CRCompressionSignature future(1, 4102444800.0);
    EXPECT_LT(future.age(), 0.0);
}

TEST_F(MarkersTest, CompressionAttributesAndLinks)
{
    EXPECT_FALSE(Helper::isCompressionAttributeSetAt(file));
    const std::string forked = folder / "forked";
    int fd = -1;
    ASSERT_EQ(0, HFSFileLayer::current().openResourceFork(forked, O_WRONLY | O_CREAT, 0600, fd));
    ::close(fd);
    EXPECT_TRUE(Helper::isCompressionAttributeSetAt(forked)) << "a plain file with a fork counts";
    // Four bytes are no complete header, so the presence of the attribute decides, not its
    // contents.
    HFSFileLayer::current().setAttribute(file, Helper::kDecmpfsAttribute, "fpmc", 4);
    EXPECT_TRUE(Helper::isCompressionAttributeSetAt(file));

    // A marker on a link would mark the link itself; Linux keeps user
    // attributes off links, so it fails and the target stays unmarked.
    const std::string link = folder / "link";
    ::symlink(file.c_str(), link.c_str());
    EXPECT_FALSE(Helper::setUncompressableAttributeAt(link));
    EXPECT_FALSE(Helper::isUncompressableAttributeSetAt(file));
}

TEST_F(MarkersTest, AttributeStoreValues)
{
    EXPECT_TRUE(TWXattrMetadataStore::allKeysAtPath(file, false).empty());
    EXPECT_TRUE(TWXattrMetadataStore::allKeysAtPath(folder / "missing", false).empty());

    ASSERT_TRUE(TWXattrMetadataStore::setString("grüße", "text", file, false));
    EXPECT_EQ("grüße", TWXattrMetadataStore::stringForKey("text", file, false));
    CRError error;
    // The bytes FF and FE never occur in UTF-8. Further down, C3 opens a two-byte sequence whose
    // second byte is missing.
    EXPECT_FALSE(TWXattrMetadataStore::setString(std::string("\xFF\xFE", 2), "text", file, false, &error));
    EXPECT_EQ("Couldn't convert string to UTF8 for xattr storage.", error.description);
    HFSFileLayer::current().setAttribute(file, "bytes", "\xC3", 1);
    EXPECT_FALSE(TWXattrMetadataStore::stringForKey("bytes", file, false)) << "not UTF-8";

    const PropertyList object(PropertyList::Dictionary{{"size", PropertyList(uint64_t(42))}});
    ASSERT_TRUE(TWXattrMetadataStore::setObject(object, "object", file, false));
    EXPECT_EQ(object, TWXattrMetadataStore::objectForKey("object", file, false));
    EXPECT_NE(std::string::npos, testfiles::rawAttribute(file, "user.object").find("<plist")) << "stored as XML";
    // "bytes" still holds the single C3 from above, which is no property list.
    EXPECT_FALSE(TWXattrMetadataStore::objectForKey("bytes", file, false, &error));
    EXPECT_EQ("TWXattrMetastoreCantUnserialize", error.description);

    EXPECT_FALSE(TWXattrMetadataStore::setData({1}, "x", folder / "missing", false, &error));
    EXPECT_EQ("com.brisvalenton.quodwell.xattr", error.domain);
    EXPECT_EQ(ENOENT, error.code);
}

TEST(ListMapping, KeepsOrSkipsEmptyAnswers)
{
    const std::vector<int> list = {1, 2, 3};
    // Odd numbers become ten times their value and even ones give nothing, so 1, 2, 3 map to 10,
    // empty, 30. With skipping on, the 30 moves up to index 1.
    auto half = [](int v) { return v % 2 ? std::optional<int>(v * 10) : std::nullopt; };
    auto kept = map(list, half);
    ASSERT_EQ(3u, kept.size());
    EXPECT_EQ(10, kept[0]);
    EXPECT_FALSE(kept[1]);
    auto skipped = map(list, half, true);
    ASSERT_EQ(2u, skipped.size());
    EXPECT_EQ(30, skipped[1]);
}

TEST(FileUsage, WritersReadersAndWorkingDirectories)
{
    TemporaryFolder folder;
    const std::string file = folder / "file";
    testfiles::writeFile(file, "x");
    // Starts as true so that the check below proves the call sets it to false even for a missing
    // file.
    bool writer = true;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(BVFileUsage::isFileOpen(folder / "missing", &writer, true));
    EXPECT_EQ("File " + folder / "missing" + " does not exist.\n", testing::internal::GetCapturedStderr());
    EXPECT_FALSE(writer);
    EXPECT_FALSE(BVFileUsage::isFileOpen(file));

    // Own writer, excluded: not a writer, but the file is in use.
    const int own = ::open(file.c_str(), O_WRONLY);
    EXPECT_TRUE(BVFileUsage::isFileOpen(file, &writer, true));
    EXPECT_FALSE(writer);
    // With the own process excluded, this overload answers false, where the form with the writer
    // pointer answered true for the same open descriptor.
    EXPECT_FALSE(BVFileUsage::isFileOpen(file, true));
    EXPECT_TRUE(BVFileUsage::isFileOpen(file, &writer, false));
    EXPECT_TRUE(writer);
    ::close(own);

    enum class Use { Read, Write, WorkingDirectory };
    for (Use use : {Use::Read, Use::Write, Use::WorkingDirectory}) {
        SCOPED_TRACE(int(use));
        const std::string target = use == Use::WorkingDirectory ? folder.path() : file;
        // The child writes to ready once it holds the target, then blocks on release. Without the
        // first pipe the parent could look too early; without the second the child could be gone
        // already.
        int ready[2], release[2];
        ASSERT_EQ(0, ::pipe(ready));
        ASSERT_EQ(0, ::pipe(release));
        const pid_t child = ::fork();
        if (child == 0) {
            if (use == Use::WorkingDirectory) {
                (void)!::chdir(target.c_str());
            } else {
                ::open(target.c_str(), use == Use::Read ? O_RDONLY : O_RDWR);
            }
            (void)!::write(ready[1], "y", 1);
            char c;
            (void)!::read(release[0], &c, 1);
            ::_exit(0);
        }
        char c;
        ASSERT_EQ(1, ::read(ready[0], &c, 1));
        EXPECT_TRUE(BVFileUsage::isFileOpen(target, &writer, true));
        // A process whose working directory is the target counts as a writer too; only the
        // read-only open leaves the flag false.
        EXPECT_EQ(use != Use::Read, writer);
        auto users = BVFileUsage::usersOfFile(target);
        ASSERT_TRUE(users);
        bool seen = false;
        for (const auto& user : *users) {
            seen = seen || user.pid == child;
        }
        EXPECT_TRUE(seen);
        (void)!::write(release[1], "x", 1);
        ::waitpid(child, nullptr, 0);
        for (int fd : {ready[0], ready[1], release[0], release[1]}) {
            ::close(fd);
        }
    }
}

}  // namespace
