#include <gtest/gtest.h>

#include "TemporaryFolder.h"
#include "ViewSharing.h"

// Whether a view may serve other users: root always; anyone else only when
// /etc/fuse.conf has user_allow_other on a line of its own, as fusermount3
// reads it.
TEST(ViewSharingTest, OtherUsersAreAllowedAsFuseConfigurationSays)
{
    TemporaryFolder top;
    struct Case {
        const char* configuration;  // nullptr: no file
        uid_t uid;
        bool allowed;
    };
    const Case cases[] = {
        {nullptr, 0, true},
        {nullptr, 1000, false},
        {"", 1000, false},
        {"user_allow_other\n", 1000, true},
        {"  user_allow_other  \n", 1000, true},
        {"mount_max = 1000\nuser_allow_other", 1000, true},
        {"#user_allow_other\n", 1000, false},
        {"# user_allow_other - Using the allow_other mount option works fine as root\n", 1000, false},
        {"user_allow_other_please\n", 1000, false},
        {"user_allow_other # for the shared folders\n", 1000, true},
    };
    int i = 0;
    for (const Case& c : cases) {
        const std::string path = top / ("fuse" + std::to_string(i++) + ".conf");
        if (c.configuration) {
            testfiles::writeFile(path, std::string(c.configuration));
        }
        EXPECT_EQ(c.allowed, ViewSharing::othersAllowed(c.uid, path))
            << (c.configuration ? c.configuration : "(no file)") << " for uid " << c.uid;
    }
    EXPECT_NE(std::string::npos, ViewSharing::othersLockedOutNote("/data/shared").find("user_allow_other"));
}
