/*
 * Runs sample log lines through ViewLogNames::named while a real folder is held open, and compares
 * each result with the line expected.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "TemporaryFolder.h"
#include "ViewLogNames.h"

// The engine logs the paths the view hands it, "/proc/self/fd/N/name"; the
// log names the real files by their folders' paths.
TEST(ViewLogNamesTest, DescriptorPathsAreNamedByTheirFolders)
{
    TemporaryFolder top;
    // Stays open until the loop below ends: the first two cases need a live descriptor to be named
    // by.
    const int fd = ::open(top.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string n = std::to_string(fd);
    struct Case {
        std::string line;
        std::string named;
    };
    // With descriptor 5 on /tmp/t, "/proc/self/fd/5/x" becomes "/tmp/t/x", at each place in the
    // line; a missing number or one not open leaves the text as it was.
    const Case cases[] = {
        {"**** File /proc/self/fd/" + n + "/a b.txt modified while expanding, aborting",
         "**** File " + top.path() + "/a b.txt modified while expanding, aborting"},
        {"/proc/self/fd/" + n + " and /proc/self/fd/" + n + "/x", top.path() + " and " + top.path() + "/x"},
        {"no descriptor in /proc/self/fd/ here", "no descriptor in /proc/self/fd/ here"},
        {"a closed one: /proc/self/fd/987654/f", "a closed one: /proc/self/fd/987654/f"},
        {"nothing to name", "nothing to name"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.named, ViewLogNames::named(c.line));
    }
    ::close(fd);
}
