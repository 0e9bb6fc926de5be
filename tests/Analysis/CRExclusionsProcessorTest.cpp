/*
 * Tests the user's own exclusions, which are kept in two property-list files: path beginnings and
 * file extensions. The processor reads both when it is built and then answers isExcluded from
 * memory. A list changes only when excludedPathsUpdate is called or a notification naming that
 * list arrives. The tests therefore write the files first, build the processor, and for a later
 * change write again before announcing it. The last test reads on one thread while another
 * reloads.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "CRExclusionsProcessor.h"
#include "DBusSessionFixture.h"
#include "DistributedNotificationCenter.h"
#include "PropertyList.h"
#include "StringAdditions.h"
#include "TemporaryFolder.h"

namespace {

// A user's folder with the two list files beside it.
class UserLists {
public:
    UserLists() : root(stringByCanonicalizingPath(folder.path())) {}
    std::string pathsFile() const { return root + "/excludedPaths.plist"; }
    std::string extensionsFile() const { return root + "/excludedExtensions.plist"; }
    // A failed ASSERT leaves only this function; the calling test carries on.
    void writePaths(const std::vector<std::string>& paths) const
    {
        ASSERT_TRUE(PropertyList::stringList(paths).writeFile(pathsFile()));
    }
    void writeExtensions(const std::vector<std::string>& extensions) const
    {
        ASSERT_TRUE(PropertyList::stringList(extensions).writeFile(extensionsFile()));
    }
    // Must stay declared before root, which is built from its path. Members are constructed in
    // this order.
    TemporaryFolder folder;
    std::string root;
};

}  // namespace

TEST(CRExclusionsProcessor, ExtensionsAreKeptLowerCaseWithOneDot)
{
    // Leading dots shrink to one while inner dots stay, so ..pdf gives .pdf and tar.gz gives
    // .tar.gz. An entry with nothing but dots gives no extension at all. The last case shows that
    // lower-casing reaches beyond ASCII.
    const struct {
        const char* entry;
        std::optional<std::string> kept;
    } cases[] = {
        {"PDF", ".pdf"},       {".pdf", ".pdf"}, {"..pdf", ".pdf"}, {"tar.gz", ".tar.gz"}, {".TAR.GZ", ".tar.gz"},
        {"", std::nullopt},    {".", std::nullopt}, {"...", std::nullopt}, {"\xc3\x89PS", ".\xc3\xa9ps"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CRExclusionsProcessor::normalizedExtension(c.entry), c.kept) << c.entry;
    }
}

TEST(CRExclusionsProcessor, ExcludesByPathPrefixAndExtension)
{
    UserLists lists;
    const std::string& root = lists.root;
    ASSERT_EQ(::mkdir((root + "/Documents").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((root + "/Target").c_str(), 0700), 0);
    testfiles::writeFile(root + "/Target/file.txt", std::string("x"));
    ASSERT_EQ(::symlink((root + "/Target").c_str(), (root + "/Link").c_str()), 0);
    lists.writePaths({root + "/Doc", root + "/Link", ""});
    lists.writeExtensions({"JPG", ".tar.gz", "app", "", "."});

    // Without a notification center nothing can trigger a reload, so the lists stay as read here.
    CRExclusionsProcessor processor(lists.pathsFile(), lists.extensionsFile(), nullptr);
    // The link was resolved and the empty entry dropped.
    EXPECT_EQ(*processor.excludedPaths(), (std::vector<std::string>{root + "/Doc", root + "/Target"}));
    const struct {
        std::string path;
        bool excluded;
    } cases[] = {
        {root + "/Doc", true},
        {root + "/Documents", true},  // a plain string prefix
        {root + "/Doc2", true},
        {root + "/Do", false},
        {root + "/Target/file.txt", true},
        {root + "/Link/file.txt", true},  // through the link, to its target
        {root + "/photo.jpg", true},
        {root + "/PHOTO.JPG", true},
        {root + "/a.tar.gz", true},
        {root + "/a.gz", false},
        {root + "/Tools/Editor.app", true},  // folders too
        {root + "/notes.txt", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(processor.isExcluded(c.path), c.excluded) << c.path;
    }
}

TEST(CRExclusionsProcessor, MissingOrDamagedListsExcludeNothing)
{
    UserLists lists;
    testfiles::writeFile(lists.pathsFile(), std::string("<plist><array><string>/"));
    // Well-formed, but a dictionary where a list is expected; it is refused like the truncated
    // file beside it.
    ASSERT_TRUE(PropertyList(PropertyList::Dictionary{{"pdf", true}}).writeFile(lists.extensionsFile()));
    CRExclusionsProcessor processor(lists.pathsFile(), lists.extensionsFile(), nullptr);
    // A list that cannot be read is null, not an empty list, so callers have to test it before
    // use.
    EXPECT_FALSE(processor.excludedPaths());
    EXPECT_FALSE(processor.excludedExtensions());
    EXPECT_FALSE(processor.isExcluded(lists.root + "/a.pdf"));
}

class CRExclusionsProcessorMessages : public DBusSessionFixture {};

TEST_F(CRExclusionsProcessorMessages, EachListIsReadAgainOnItsOwnMessage)
{
    UserLists lists;
    lists.writePaths({lists.root + "/old"});
    lists.writeExtensions({"pdf"});
    // Two connections, so the message really travels over the bus as it would between two
    // programs.
    DistributedNotificationCenter helperSide(newConnection());
    DistributedNotificationCenter settingsSide(newConnection());
    CRExclusionsProcessor processor(lists.pathsFile(), lists.extensionsFile(), &helperSide);
    ASSERT_TRUE(processor.isExcluded(lists.root + "/old/a"));

    // Both files change before either message is sent. That pdf still counts after the first
    // message proves that only the paths were read again.
    lists.writePaths({lists.root + "/new"});
    lists.writeExtensions({"txt"});
    // Only the paths' message: the extensions stay as they were.
    ASSERT_TRUE(settingsSide.postNotification("com.brisvalenton.cramble.excludedPaths"));
    // Delivery is asynchronous, so the new state is waited for. Once it shows, the old entry must
    // be gone too, because the list is replaced as a whole.
    ASSERT_TRUE(waitFor([&] { return processor.isExcluded(lists.root + "/new/a"); }));
    EXPECT_FALSE(processor.isExcluded(lists.root + "/old/a"));
    EXPECT_TRUE(processor.isExcluded(lists.root + "/a.pdf"));

    ASSERT_TRUE(settingsSide.postNotification("com.brisvalenton.cramble.excludedExtensions"));
    ASSERT_TRUE(waitFor([&] { return processor.isExcluded(lists.root + "/a.txt"); }));
    EXPECT_FALSE(processor.isExcluded(lists.root + "/a.pdf"));

    // Deleting the paths file and saying so lifts every path exclusion.
    ASSERT_EQ(::unlink(lists.pathsFile().c_str()), 0);
    ASSERT_TRUE(settingsSide.postNotification("com.brisvalenton.cramble.excludedPaths"));
    ASSERT_TRUE(waitFor([&] { return !processor.excludedPaths(); }));
    EXPECT_FALSE(processor.isExcluded(lists.root + "/new/a"));
}

TEST(CRExclusionsProcessor, AReaderDuringReloadsSeesOneWholeList)
{
    UserLists lists;
    std::vector<std::string> small{lists.root + "/a"};
    // One entry against 200, so a half-filled or mixed list would equal neither.
    std::vector<std::string> large;
    for (int i = 0; i < 200; ++i) {
        large.push_back(lists.root + "/b" + std::to_string(i));
    }
    lists.writePaths(small);
    CRExclusionsProcessor processor(lists.pathsFile(), lists.extensionsFile(), nullptr);

    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::thread reader([&] {
        while (!done) {
            // Fetched once and compared twice. Two calls could fall on either side of a reload and
            // fail without any fault in the lists.
            const auto list = processor.excludedPaths();
            ASSERT_TRUE(list);
            ASSERT_TRUE(*list == small || *list == large);
            processor.isExcluded(lists.root + "/b150/file");
            ++reads;
        }
    });
    for (int i = 0; i < 200; ++i) {
        // Even rounds write the large list and odd ones the small. The write is finished before
        // the update reads the file, so the reader is tested against the swap in memory.
        lists.writePaths(i % 2 ? small : large);
        processor.excludedPathsUpdate();
    }
    // Must come before the join, or the reader would loop forever.
    done = true;
    reader.join();
    // Guards against passing because the reader never got a turn.
    EXPECT_GT(reads.load(), 0);
}
