// Attributes of folders below the top of a view: `ls -l`, `getfattr` and
// `cp -a` ask for them on every sub-folder, through the folder's own
// descriptor (one that names it only).
#include <sys/xattr.h>

#include "ViewFixture.h"

class ViewFolderAttributesTest : public ViewTest {};

TEST_F(ViewFolderAttributesTest, SubFoldersAnswerForTheirAttributes)
{
    ASSERT_EQ(0, ::mkdir((folder + "/sub").c_str(), 0755));
    ASSERT_EQ(0, ::mkdir((folder + "/sub/deeper").c_str(), 0755));
    ASSERT_EQ(0, ::setxattr((folder + "/sub/deeper").c_str(), "user.note", "deep", 4, 0));
    compressedFile("sub/deeper/file", testfiles::compressibleBytes(100000, 9));
    mount();

    for (const char* name : {"", "/sub", "/sub/deeper"}) {
        SCOPED_TRACE(std::string("folder") + name);
        const std::string path = folder + name;
        char value[16] {};
        errno = 0;
        EXPECT_EQ(-1, ::getxattr(path.c_str(), "user.missing", value, sizeof value));
        EXPECT_EQ(ENODATA, errno) << std::strerror(errno);
        EXPECT_EQ(0, runCommand({"sh", "-c", "ls -l '" + path + "' >/dev/null"}));
        EXPECT_EQ(0, runCommand({"sh", "-c", "getfattr -d '" + path + "' >/dev/null 2>&1"}));
    }
    char value[16] {};
    EXPECT_EQ(4, ::getxattr((folder + "/sub/deeper").c_str(), "user.note", value, sizeof value));
    EXPECT_EQ(std::string("deep"), std::string(value, 4));
    EXPECT_EQ(0, runCommand({"cp", "-a", folder + "/sub", top / "copy"}));
    EXPECT_EQ(testfiles::compressibleBytes(100000, 9), testfiles::readFile(top / "copy/deeper/file"));
    EXPECT_EQ(4, ::getxattr((top / "copy/deeper").c_str(), "user.note", value, sizeof value));
}
