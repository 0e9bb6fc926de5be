// The mount table a run keeps: read once, and again only when a mount comes
// or goes. Real mounts (root only).
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "MountTable.h"
#include "TemporaryFolder.h"

namespace {

// Compares the kept mount table with a fresh read, before and after a real tmpfs is mounted in a
// temporary folder and unmounted again. Whole tables are compared as ordered lists of mount
// points, so a missing, extra or reordered entry fails the test.
bool lists(const std::vector<MountEntry>& table, const std::string& point)
{
    return std::any_of(table.begin(), table.end(), [&](const MountEntry& entry) { return entry.point == point; });
}

std::vector<std::string> pointsOf(const std::vector<MountEntry>& table)
{
    std::vector<std::string> points;
    for (const auto& entry : table) {
        points.push_back(entry.point);
    }
    return points;
}

TEST(MountTableTest, TheKeptTableFollowsMountsAndUnmounts)
{
    EXPECT_EQ(pointsOf(MountTable::read()), pointsOf(MountTable::current()));
    TemporaryFolder folder;
    const std::string point = folder / "mounted";
    ASSERT_EQ(0, ::mkdir(point.c_str(), 0700));
    if (::mount("tmpfs", point.c_str(), "tmpfs", 0, "size=1m") != 0) {
        GTEST_SKIP() << "cannot mount here: " << std::strerror(errno);
    }
    EXPECT_TRUE(lists(MountTable::current(), point)) << "a new mount is seen at once";
    struct stat st {};
    ASSERT_EQ(0, ::stat(point.c_str(), &st));
    // The file is never created: the lookup gets a path below the mount and the device number that
    // stat gave for the mounted root. That stat has to follow the mount, or it would report the
    // device of the folder underneath.
    EXPECT_EQ(point, MountTable::mountPointOf(point + "/file", st.st_dev));
    ASSERT_EQ(0, ::umount(point.c_str()));
    EXPECT_FALSE(lists(MountTable::current(), point)) << "and its end";
    EXPECT_EQ(pointsOf(MountTable::read()), pointsOf(MountTable::current()));
}

}  // namespace
