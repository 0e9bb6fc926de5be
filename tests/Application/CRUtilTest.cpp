/*
 * Checks small helpers: size texts, the choice of the application-support folder, file ages, group
 * membership and taking batches from a queue. The folder tests steer the lookup through
 * XDG_DATA_HOME, HOME and TMPDIR, pointed at temporary folders or unset for one scope. Most tests
 * here that have several cases keep them in a table and print the case on failure. File ages are
 * tested against real files whose times are set back.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <deque>
#include <functional>
#include <vector>

#include "CRUtil.h"
#include "ScopedEnvironment.h"
#include "SystemLog.h"
#include "TemporaryFolder.h"

namespace {

// Follows symbolic links; a path that cannot be read is no folder.
bool isFolder(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Sets access and modification time alike, on a link itself and not on its target. The
// status-change time cannot be chosen: the system stamps it with the present moment. A failed
// assertion leaves only this function, not the calling test.
void setTimes(const std::string& path, time_t modified)
{
    const struct timeval times[2] = {{modified, 0}, {modified, 0}};
    ASSERT_EQ(::lutimes(path.c_str(), times), 0);
}

}  // namespace

// The unit changes at 1024 bytes, but the division is by powers of 1000, with three significant
// digits: 1024 / 1000 = 1.024 gives "1.02 KB", and 999999 gives 999.999, rounded to "1000 KB"
// without moving on to MB. The largest value is 18446744073.7 GB; floats of that size lie 2048
// apart, and the nearest is 18446743552.
TEST(CRUtil, PrettySizesUseDecimalUnitsAboveOneKibibyte)
{
    const struct {
        uint64_t bytes;
        const char* text;
    } cases[] = {
        {0, "0 b"},
        {1000, "1000 b"},
        {1023, "1023 b"},
        {1024, "1.02 KB"},
        {12345, "12.3 KB"},
        {999999, "1000 KB"},
        {1500000, "1.50 MB"},
        {999999999, "1000 MB"},  // rounds to 1e9 in single precision
        {1000000000, "1.00 GB"},
        {123456789012, "123 GB"},
        {18446744073709551615u, "18446743552 GB"},  // single precision all the way
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CRUtil::getPrettySize(c.bytes), c.text) << c.bytes;
    }
}

TEST(CRUtil, ApplicationSupportFolderPrefersAnEarlierCrambleFolder)
{
    const struct {
        const char* what;
        bool cramble;
        bool crambler;
        const char* expected;
    } cases[] = {
        {"neither: a new Crambler folder", false, false, "Crambler"},
        {"only Crambler", false, true, "Crambler"},
        {"only Cramble", true, false, "Cramble"},
        {"both: the earlier one", true, true, "Cramble"},
    };
    for (const auto& c : cases) {
        TemporaryFolder data;
        if (c.cramble) {
            ASSERT_EQ(::mkdir((data / "Cramble").c_str(), 0700), 0);
        }
        if (c.crambler) {
            ASSERT_EQ(::mkdir((data / "Crambler").c_str(), 0700), 0);
        }
        // Each case needs a new lookup although a found folder is cached, and the scoped variable
        // is what separates them. A bare setenv would leave the earlier answer in force, as the
        // caching test below shows.
        ScopedEnvironment environment("XDG_DATA_HOME", data.path().c_str());
        EXPECT_EQ(CRUtil::applicationSupportFolder(), data / c.expected) << c.what;
        // In the case with neither folder nobody has made it beforehand, so the lookup itself must
        // create it.
        EXPECT_TRUE(isFolder(data / c.expected)) << c.what;
        EXPECT_EQ(CRUtil::pathToExclusionPathsFile(), data / c.expected + "/excludedPaths.plist") << c.what;
        EXPECT_EQ(CRUtil::pathToExclusionExtensionsFile(), data / c.expected + "/excludedExtensions.plist")
            << c.what;
    }
}

TEST(CRUtil, ApplicationSupportFolderIsCreatedUnderAFreshHome)
{
    TemporaryFolder home;
    // A null value stands for an unset variable, which sends the lookup on to HOME.
    ScopedEnvironment noData("XDG_DATA_HOME", nullptr);
    ScopedEnvironment homeHere("HOME", home.path().c_str());
    // A new account may have no ~/.local/share yet.
    EXPECT_EQ(CRUtil::applicationSupportFolder(), home / ".local/share/Crambler");
    EXPECT_TRUE(isFolder(home / ".local/share/Crambler"));
}

TEST(CRUtil, WithoutAHomeTheFolderInTheTemporaryFolderMustBeOursAndPrivate)
{
    const bool root = ::geteuid() == 0;
    const struct {
        const char* what;
        std::function<void(const std::string& folder)> prepare;
        const char* used;  // the folder's name when it is used
    } cases[] = {
        {"nothing there: made private", [](const std::string&) {}, "Crambler"},
        {"our private folder", [](const std::string& folder) { ::mkdir(folder.c_str(), 0700); }, "Crambler"},
        {"a folder others may enter",
         [](const std::string& folder) {
             ::mkdir(folder.c_str(), 0700);
             ::chmod(folder.c_str(), 0711);
         },
         nullptr},
        {"another user's private folder",
         [](const std::string& folder) {
             ::mkdir(folder.c_str(), 0700);
             ASSERT_EQ(::chown(folder.c_str(), 54321, 54321), 0);
         },
         nullptr},
        {"a symbolic link to a private folder of ours",
         [](const std::string& folder) {
             // The target is private and ours, so the link itself is the only ground for refusing
             // it.
             const std::string elsewhere = folder + "-elsewhere";
             ::mkdir(elsewhere.c_str(), 0700);
             ASSERT_EQ(::symlink(elsewhere.c_str(), folder.c_str()), 0);
         },
         nullptr},
        {"a file", [](const std::string& folder) { testfiles::writeFile(folder, std::string("x")); }, nullptr},
        {"an earlier folder open to everybody",
         [](const std::string& folder) {
             // Dropping the last letter turns "Crambler" into "Cramble", the name that is
             // preferred when present. An unsuitable earlier folder must therefore end in refusal,
             // not in a fallback to a new Crambler. The chmod is needed because the umask may take
             // bits away from mkdir's mode.
             const std::string earlier = folder.substr(0, folder.size() - 1);
             ::mkdir(earlier.c_str(), 0700);
             ::chmod(earlier.c_str(), 0777);
         },
         nullptr},
    };
    for (const auto& c : cases) {
        if (!root && std::string(c.what).find("another user") != std::string::npos) {
            continue;  // only root can hand a folder to another user
        }
        TemporaryFolder shared;
        ScopedEnvironment noData("XDG_DATA_HOME", nullptr);
        ScopedEnvironment noHome("HOME", nullptr);
        ScopedEnvironment temporary("TMPDIR", shared.path());
        c.prepare(shared / "Crambler");
        std::vector<std::string> log;
        // The sink writes to a local vector by reference, so it is taken out again before any
        // assertion can leave the test.
        SystemLog::setSinkForTesting([&](const std::string& line) { log.push_back(line); });
        const std::string found = CRUtil::applicationSupportFolder();
        // The second call shows that a refusal is repeated with the same answer but not logged
        // again.
        const std::string again = CRUtil::applicationSupportFolder();
        SystemLog::setSinkForTesting({});
        EXPECT_EQ(again, found) << c.what;
        if (c.used) {
            EXPECT_EQ(found, shared / c.used) << c.what;
            struct stat st {};
            ASSERT_EQ(::lstat(found.c_str(), &st), 0) << c.what;
            // The mask takes in the set-id and sticky bits too, so nothing but plain 0700 passes,
            // whether the folder was found or newly made.
            EXPECT_EQ(st.st_mode & 07777, 0700u) << c.what;
            EXPECT_TRUE(log.empty()) << c.what;
        } else {
            EXPECT_EQ(found, "") << c.what;
            EXPECT_EQ(CRUtil::pathToExclusionPathsFile(), "") << c.what;
            // Said once, however often it is asked for.
            ASSERT_EQ(log.size(), 1u) << c.what;
            // The text stops at the shared folder, so it matches a refusal of either Cramble or
            // Crambler within it.
            EXPECT_NE(log[0].find("Refusing the application-support folder " + shared.path()), std::string::npos)
                << log[0];
        }
    }
}

TEST(CRUtil, ApplicationSupportFolderIsCachedOnceFound)
{
    TemporaryFolder first;
    TemporaryFolder second;
    ScopedEnvironment environment("XDG_DATA_HOME", first.path().c_str());
    EXPECT_EQ(CRUtil::applicationSupportFolder(), first / "Crambler");
    ::setenv("XDG_DATA_HOME", second.path().c_str(), 1);
    // The variable now names the second folder, but the cached path still wins.
    EXPECT_EQ(CRUtil::applicationSupportFolder(), first / "Crambler");
}

TEST(CRUtil, FileAgeFollowsStatusChangesAndFolderContents)
{
    TemporaryFolder folder;
    const time_t longAgo = std::time(nullptr) - 3 * 365 * 24 * 3600;

    // Old contents, fresh attributes: the status change counts.
    const std::string file = folder / "file";
    testfiles::writeFile(file, std::string("contents"));
    setTimes(file, longAgo);
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    // The contents look three years old, yet the chmod has just renewed the status-change time, so
    // the age must come out near zero.
    const double fileAge = CRUtil::timeIntervalSinceLastModificationOfPath(file.c_str());
    EXPECT_GE(fileAge, 0.0);
    EXPECT_LT(fileAge, 5.0);

    // A folder counts its content-modification time.
    const std::string sub = folder / "sub";
    ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
    // Setting the time also renews the folder's status change, so an age of about 100 seconds can
    // only come from the modification time.
    setTimes(sub, std::time(nullptr) - 100);
    EXPECT_NEAR(CRUtil::timeIntervalSinceLastModificationOfPath(sub.c_str()), 100.0, 5.0);

    // A link to that folder is not followed: the link itself is new.
    const std::string link = folder / "link";
    ASSERT_EQ(::symlink(sub.c_str(), link.c_str()), 0);
    EXPECT_LT(CRUtil::timeIntervalSinceLastModificationOfPath(link.c_str()), 5.0);

    // Neither a missing file nor a null path has an age; both give exactly -1.
    EXPECT_EQ(CRUtil::timeIntervalSinceLastModificationOfPath((folder / "missing").c_str()), -1.0);
    EXPECT_EQ(CRUtil::timeIntervalSinceLastModificationOfPath(nullptr), -1.0);
}

TEST(CRUtil, TimeIntervalSinceAFutureTimeIsNegative)
{
    // The interval is now minus the given time, about -1000 here; the bound leaves ten seconds for
    // a slow run.
    EXPECT_LT(CRUtil::timeIntervalSinceTime(std::time(nullptr) + 1000), -990.0);
    EXPECT_NEAR(CRUtil::timeIntervalSinceTime(std::time(nullptr) - 60), 60.0, 2.0);
}

TEST(CRUtil, ProcessGroupsIncludeOnlyTheProcessGroups)
{
    // The effective group counts even when the supplementary list is empty
    // or leaves it out, as it does for a process started without one.
    EXPECT_TRUE(CRUtil::processGroupsInclude(::getegid()));
    // With a size of 0, getgroups only reports how many supplementary groups there are.
    const int count = ::getgroups(0, nullptr);
    if (count < 1) {
        EXPECT_FALSE(CRUtil::processGroupsInclude(::getegid() + 54321));
        return;
    }
    std::vector<gid_t> groups(static_cast<size_t>(count));
    ASSERT_EQ(::getgroups(count, groups.data()), count);
    for (gid_t group : groups) {
        EXPECT_TRUE(CRUtil::processGroupsInclude(group));
    }
    gid_t absent = 54321;
    // The effective group must be skipped as well, since it counts even when the list lacks it. If
    // 54321 is taken, 54322 is tried next.
    while (std::find(groups.begin(), groups.end(), absent) != groups.end() || absent == ::getegid()) {
        ++absent;
    }
    EXPECT_FALSE(CRUtil::processGroupsInclude(absent));
}

TEST(CRUtil, LeftPopTakesABatchFromTheFront)
{
    const struct {
        uint32_t n;
        std::vector<int> taken;
        std::deque<int> left;
    } cases[] = {
        {0, {}, {1, 2, 3}},
        {2, {1, 2}, {3}},
        {3, {1, 2, 3}, {}},
        {50, {1, 2, 3}, {}},
    };
    for (const auto& c : cases) {
        std::deque<int> list{1, 2, 3};
        // The call shortens the list in place, so the next line sees what it left: 2 from {1, 2,
        // 3} returns {1, 2} and leaves {3}, while 50 takes just the three there are.
        EXPECT_EQ(leftPopNumObjects(list, c.n), c.taken) << c.n;
        EXPECT_EQ(list, c.left) << c.n;
    }
}
