#include "ViewFixture.h"

namespace {

const std::string kCrambler = std::string(CRAMBLE_TEST_BINARY_DIR) + "/crambler";

}  // namespace

class ViewToolsTest : public ViewTest {};

// Through the view every file looks plain and no attribute of the layout
// can be set: the tools must work on the real files beneath it, under the
// names the user gives.
TEST_F(ViewToolsTest, TheFileToolsWorkBeneathAMountedView)
{
    const auto text = testfiles::compressibleBytes(300000, 31);
    ASSERT_EQ(0, ::mkdir((folder + "/sub").c_str(), 0755));
    testfiles::writeFile(folder + "/sub/doc.txt", text);
    mount();

    ASSERT_EQ(0, runCommand({kCrambler, "compress", "-r", "-q", folder}));
    EXPECT_EQ(compressedfiles::State::Compressed, realState("sub/doc.txt"));
    EXPECT_EQ(text, testfiles::readFile(folder + "/sub/doc.txt")) << "the view reads the contents";

    ASSERT_EQ(0, runCommand({kCrambler, "expand", "-q", folder + "/sub/doc.txt"}));
    EXPECT_EQ(compressedfiles::State::Plain, realState("sub/doc.txt"));
    EXPECT_EQ(text, testfiles::readFile(folder + "/sub/doc.txt"));
}
