// The view lets the kernel keep names and attributes for long; what changes
// files beneath it (the helper's swaps, the file tools) tells it, and
// programs see the change at once, not when the kernel's cache runs out.
#include <dirent.h>

#include <functional>
#include <set>

#include "ViewControlSocket.h"
#include "ViewFixture.h"

namespace {

const std::string kCrambler = std::string(CRAMBLE_TEST_BINARY_DIR) + "/crambler";

struct Seen {
    int error = 0;  // of stat
    off_t size = 0;
    blkcnt_t blocks = 0;
};

Seen seenAt(const std::string& path)
{
    struct stat st {};
    Seen seen;
    seen.error = ::stat(path.c_str(), &st) == 0 ? 0 : errno;
    seen.size = st.st_size;
    seen.blocks = st.st_blocks;
    return seen;
}

// The names a listing of the folder shows.
std::set<std::string> listed(const std::string& folder)
{
    std::set<std::string> names;
    DIR* entries = ::opendir(folder.c_str());
    while (entries) {
        const dirent* entry = ::readdir(entries);
        if (!entry) {
            break;
        }
        names.insert(entry->d_name);
    }
    if (entries) {
        ::closedir(entries);
    }
    return names;
}

}  // namespace

class ViewChangeNoticesTest : public ViewTest {};

TEST_F(ViewChangeNoticesTest, AFileChangedBeneathAndToldOfShowsAsItIsNow)
{
    const auto text = testfiles::compressibleBytes(400000, 5);
    const std::vector<uint8_t> swapped(123457, 'S');
    struct Case {
        const char* name;
        bool compressedBefore;
        // Changes the file beneath the view (path: through the view; real:
        // beneath it), as the helper or a tool does, telling the view.
        std::function<void(const std::string& path, const std::string& real)> change;
        // What stat through the view must show right after.
        std::function<void(const Seen& before, const Seen& after)> check;
        // The contents then, when the file is still there.
        std::vector<uint8_t> contents;
    };
    const std::vector<Case> cases = {
        {"a file swapped beneath, the view told as the helper tells it", false,
         [&](const std::string&, const std::string& real) {
             testfiles::writeFile(real + ".swap", swapped);
             ASSERT_EQ(0, ::rename((real + ".swap").c_str(), real.c_str()));
             ASSERT_EQ(0, ViewControlSocket::tellChanged(folder, {"sub/deeper/file.txt"}));
         },
         [&](const Seen&, const Seen& after) {
             EXPECT_EQ(0, after.error);
             EXPECT_EQ(off_t(swapped.size()), after.size) << "the new file's size";
         },
         swapped},
        {"a file removed beneath, the view told", false,
         [&](const std::string&, const std::string& real) {
             ASSERT_EQ(0, ::unlink(real.c_str()));
             ASSERT_EQ(0, ViewControlSocket::tellChanged(folder, {"sub/deeper/file.txt"}));
         },
         [&](const Seen&, const Seen& after) { EXPECT_EQ(ENOENT, after.error) << "the name is gone"; },
         {}},
        {"files made beside it beneath, looked for before, the view told", false,
         [&](const std::string& path, const std::string& real) {
             // Missing when looked for: the kernel may keep that.
             ASSERT_EQ(ENOENT, seenAt(path + ".made").error);
             ASSERT_EQ(ENOENT, seenAt(path + ".folder/inside").error);
             ASSERT_EQ(ENOENT, seenAt(path + ".folder").error);
             testfiles::writeFile(real + ".made", swapped);
             ASSERT_EQ(0, ::mkdir((real + ".folder").c_str(), 0755));
             testfiles::writeFile(real + ".folder/inside", swapped);
             ASSERT_EQ(0, ViewControlSocket::tellChanged(
                              folder, {"sub/deeper/file.txt.made", "sub/deeper/file.txt.folder/inside"}));
         },
         [&](const Seen& before, const Seen& after) {
             EXPECT_EQ(before.size, after.size) << "the file as it was";
             const std::string path = folder + "/sub/deeper/file.txt";
             EXPECT_EQ(off_t(swapped.size()), seenAt(path + ".made").size) << "the file made beside it, at once";
             EXPECT_EQ(off_t(swapped.size()), seenAt(path + ".folder/inside").size)
                 << "the file made in a new folder, at once";
         },
         text},
        {"crambler expand", true,
         [&](const std::string& path, const std::string&) {
             ASSERT_EQ(0, runCommand({kCrambler, "expand", "-q", path}));
         },
         [&](const Seen& before, const Seen& after) {
             EXPECT_EQ(before.size, after.size);
             EXPECT_GE(after.blocks * 512, off_t(text.size())) << "the plain file's allocation, at once";
         },
         text},
        {"crambler compress", false,
         [&](const std::string& path, const std::string&) {
             ASSERT_EQ(0, runCommand({kCrambler, "compress", "-q", path}));
         },
         [&](const Seen& before, const Seen& after) {
             EXPECT_EQ(before.size, after.size);
             EXPECT_LT(after.blocks * 2, before.blocks) << "the compressed file's allocation, at once";
         },
         text},
    };
    ASSERT_EQ(0, ::mkdir((folder + "/sub").c_str(), 0755));
    ASSERT_EQ(0, ::mkdir((folder + "/sub/deeper").c_str(), 0755));
    for (size_t i = 0; i < cases.size(); ++i) {
        testfiles::writeFile(folder + "/sub/deeper/f" + std::to_string(i), text);
        if (cases[i].compressedBefore) {
            compressedFile("sub/deeper/f" + std::to_string(i), text);
        }
    }
    mount();
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        // Each case's file under the one name the notices of the first two
        // name: moved there through the view.
        const std::string path = folder + "/sub/deeper/file.txt";
        ASSERT_EQ(0, ::rename((folder + "/sub/deeper/f" + std::to_string(i)).c_str(), path.c_str()));
        // Looked at, not opened: an open looks at the real file anew.
        const Seen before = seenAt(path);
        ASSERT_EQ(0, before.error);
        // The folder listed first, so that the kernel keeps its listing.
        listed(folder + "/sub/deeper");
        c.change(path, view->real("sub/deeper/file.txt"));
        c.check(before, seenAt(path));
        EXPECT_EQ(listed(view->real("sub/deeper")), listed(folder + "/sub/deeper"))
            << "the listing as the folder is now";
        if (!c.contents.empty()) {
            EXPECT_EQ(c.contents, testfiles::readFile(path));
            ASSERT_EQ(0, ::unlink(path.c_str()));
        }
    }
}
