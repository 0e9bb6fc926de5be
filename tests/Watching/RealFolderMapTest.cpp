// Log lines name the files users know: a real path beneath a view becomes
// the folder's own path wherever it appears in a line.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "CRRealFolderMap.h"
#include "TemporaryFolder.h"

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

}  // namespace
