/*
 * Checks what programs see of extended attributes through the mounted view. Files are prepared in
 * the folder first, then mount() puts the view over it and the same paths lead through the view.
 * The attributes that hold the compressed layout must stay hidden and refuse changes, while the
 * user's own attribute passes through, also when common tools copy the file.
 */
#include <sys/xattr.h>

#include "ViewFixture.h"

namespace {

std::vector<std::string> listedAttributes(const std::string& path)
{
    char names[4096];
    const ssize_t n = ::listxattr(path.c_str(), names, sizeof names);
    std::vector<std::string> out;
    // The names lie one after another, each ended by a zero byte: "user.mine" has 9 characters, so
    // the next name starts 10 bytes on. A failed call gives -1 and so an empty list, as would
    // names that outgrow the buffer.
    for (ssize_t i = 0; i < n; i += ssize_t(std::strlen(names + i)) + 1) {
        out.emplace_back(names + i);
    }
    return out;
}

}  // namespace

class ViewAttributesTest : public ViewTest {};

TEST_F(ViewAttributesTest, TheLayoutsAttributesAreHiddenAndCannotBeSet)
{
    const auto contents = testfiles::compressibleBytes(200000, 9);
    const std::string path = compressedFile("doc.txt", contents);
    ASSERT_EQ(0, ::setxattr(path.c_str(), "user.mine", "kept", 4, 0));
    testfiles::writeFile(folder + "/plain", std::string("plain\n"));
    mount();

    EXPECT_EQ((std::vector<std::string> {"user.mine"}), listedAttributes(path));
    // sizeof counts the ending zero, so 10 bytes are expected. Programs size their buffer from
    // this answer, so it must leave out the hidden names as well.
    EXPECT_EQ(ssize_t(sizeof "user.mine"), ::listxattr(path.c_str(), nullptr, 0)) << "the size asked first matches";
    char value[64];
    for (const char* hidden : {"user.com.apple.decmpfs", "user.cramble.rsrc", "user.cramble.flags",
                               "user.com.brisvalenton.cramble.signature"}) {
        SCOPED_TRACE(hidden);
        errno = 0;
        EXPECT_EQ(-1, ::getxattr(path.c_str(), hidden, value, sizeof value));
        EXPECT_EQ(ENODATA, errno);
        // Tried on the plain file, which has no such attribute, so the refusal cannot come from
        // one that is already there.
        EXPECT_EQ(-1, ::setxattr((folder + "/plain").c_str(), hidden, "x", 1, 0));
        EXPECT_EQ(EPERM, errno);
        EXPECT_EQ(-1, ::removexattr(path.c_str(), hidden));
    }
    EXPECT_EQ(4, ::getxattr(path.c_str(), "user.mine", value, sizeof value));
    // Nothing was marked by hand, nothing unmarked.
    EXPECT_EQ(compressedfiles::State::Plain, realState("plain"));
    EXPECT_EQ(compressedfiles::State::Compressed, realState("doc.txt"));
}

TEST_F(ViewAttributesTest, CopyingProgramsMakePlainCopiesThroughTheView)
{
    const auto contents = testfiles::compressibleBytes(250000, 11);
    const std::string path = compressedFile("doc.txt", contents);
    ASSERT_EQ(0, ::setxattr(path.c_str(), "user.mine", "kept", 4, 0));
    mount();

    const std::string out = top / "copies";
    ASSERT_EQ(0, ::mkdir(out.c_str(), 0755));
    struct Copier {
        const char* name;
        std::vector<std::string> command;
        std::string copy;
    };
    const std::string archive = out + "/doc.tar";
    // An empty copy path marks the archive row, whose file exists only after the unpacking step in
    // the loop.
    const std::vector<Copier> copiers = {
        {"cp -a", {"cp", "-a", path, out + "/cp"}, out + "/cp"},
        {"rsync -aX", {"rsync", "-aX", path, out + "/rsync"}, out + "/rsync"},
        {"tar --xattrs", {"tar", "--xattrs", "--xattrs-include=*", "-cf", archive, "-C", folder, "doc.txt"}, ""},
    };
    for (const auto& copier : copiers) {
        SCOPED_TRACE(copier.name);
        if (copier.command[0] == "rsync" && ::access("/usr/bin/rsync", X_OK) != 0) {
            // A missing rsync fails the test and does not skip it, but the other programs still
            // get their turn.
            ADD_FAILURE() << "rsync is not installed (scripts/install-deps.sh installs it)";
            continue;
        }
        ASSERT_EQ(0, runCommand(copier.command));
        std::string copy = copier.copy;
        if (copy.empty()) {
            const std::string unpacked = out + "/untar";
            ::mkdir(unpacked.c_str(), 0755);
            ASSERT_EQ(0, runCommand({"tar", "--xattrs", "--xattrs-include=*", "-xf", archive, "-C", unpacked}));
            copy = unpacked + "/doc.txt";
        }
        EXPECT_EQ(compressedfiles::State::Plain, compressedfiles::stateOf(copy));
        EXPECT_EQ(contents, testfiles::readFile(copy));
        // The view hands out expanded contents, so the copy must not carry the layout's attributes
        // with them; only the user's own may come along.
        EXPECT_EQ((std::vector<std::string> {"user.mine"}), testfiles::rawAttributeNames(copy));
    }
}
