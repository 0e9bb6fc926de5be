// Log lines name the files users know: a real path beneath a view becomes
// the folder's own path wherever it appears in a line. Files changed beneath
// views are told to the views that hold them, many at once.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "CRRealFolderMap.h"
#include "ScopedEnvironment.h"
#include "TemporaryFolder.h"
#include "ViewControlSocket.h"

namespace {

TEST(RealFolderMap, RealPathsInATextBecomeTheFoldersOwn)
{
    TemporaryFolder first;
    TemporaryFolder second;
    CRRealFolderMap& map = CRRealFolderMap::shared();
    map.resetForTesting();
    const int firstFd = ::open(first.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int secondFd = ::open(second.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(firstFd, 0);
    ASSERT_GE(secondFd, 0);
    map.attach("/home/user/Documents", firstFd);
    map.attach("/home/user/Photos", secondFd);
    const std::string a = "/proc/self/fd/" + std::to_string(firstFd);
    const std::string b = "/proc/self/fd/" + std::to_string(secondFd);
    // A descriptor number that extends an attached one is another folder.
    const std::string longer = a + "99";
    const struct {
        std::string line;
        std::string expected;
    } cases[] = {
        {"**** File " + a + "/notes.txt modified while compressing, aborting",
         "**** File /home/user/Documents/notes.txt modified while compressing, aborting"},
        {"moved " + a + "/x to " + b + "/y", "moved /home/user/Documents/x to /home/user/Photos/y"},
        {"the folder " + b, "the folder /home/user/Photos"},
        {"not ours: " + longer + "/z", "not ours: " + longer + "/z"},
        {"no path at all", "no path at all"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(map.ownPathsIn(c.line), c.expected);
    }
    map.resetForTesting();
}

// A batch of changed files: each view hears of its own files only, in the
// order given; a file under no view is nobody's news, and a view that
// refuses one file does not keep the other from hearing of its own.
TEST(RealFolderMap, ChangesAreToldToTheViewsHoldingThemOneMessageEach)
{
    TemporaryFolder runtime;
    const ScopedEnvironment environment("XDG_RUNTIME_DIR", runtime.path());
    TemporaryFolder first;
    TemporaryFolder second;
    CRRealFolderMap& map = CRRealFolderMap::shared();
    map.resetForTesting();
    struct View {
        ViewControlSocket socket;
        std::vector<std::string> told;
        int realFd = -1;
    } views[2];
    const TemporaryFolder* folders[2] = {&first, &second};
    for (int k = 0; k < 2; ++k) {
        View& view = views[k];
        view.socket.setChangeListener([&view](const std::string& path) {
            view.told.push_back(path);
            return path == "refused" ? EINVAL : 0;
        });
        view.realFd = ::open(folders[k]->path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(view.realFd, 0);
        ASSERT_EQ(view.socket.start(folders[k]->path(), view.realFd), 0);
        map.attach(folders[k]->path(), ::fcntl(view.realFd, F_DUPFD_CLOEXEC, 0));
        ASSERT_TRUE(map.isAttached(folders[k]->path()));
    }
    auto real = [&](const TemporaryFolder& folder, const std::string& name) {
        return map.realPathFor(folder / name);
    };
    EXPECT_EQ(map.tellViewsOfChanges({real(first, "a.txt"), real(second, "sub/b.txt"), "/nowhere/c.txt",
                                      real(first, "refused"), real(first, "d e.txt")}),
              EINVAL);
    EXPECT_EQ(views[0].told, (std::vector<std::string> {"a.txt", "refused", "d e.txt"}));
    EXPECT_EQ(views[1].told, (std::vector<std::string> {"sub/b.txt"}));
    EXPECT_EQ(map.tellViewsOfChanges({"/nowhere/c.txt"}), 0) << "nothing to tell";
    EXPECT_EQ(map.tellViewsOfChanges({}), 0);
    EXPECT_EQ(views[0].told.size(), 3u);
    for (View& view : views) {
        view.socket.stop();
        ::close(view.realFd);
    }
    map.resetForTesting();
}

}  // namespace
