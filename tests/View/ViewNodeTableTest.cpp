#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <iterator>
#include <set>

#include <gtest/gtest.h>

#include "TemporaryFolder.h"
#include "ViewNodeTable.h"

namespace {

std::shared_ptr<ViewFolder> folderHandle(const std::string& path = "/")
{
    return std::make_shared<ViewFolder>(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

std::string nameOf(ViewNodeTable& table, uint64_t node)
{
    const auto where = table.locate(node);
    return where ? where->name : "(gone)";
}

dev_t deviceOf(const std::string& path)
{
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_dev;
}

// A real file on the file system of "/" unless told.
struct stat realFile(ino_t inode, mode_t mode = S_IFREG | 0644, dev_t device = deviceOf("/"))
{
    struct stat st {};
    st.st_ino = inode;
    st.st_mode = mode;
    st.st_dev = device;
    return st;
}

const struct stat kFolder = realFile(2, S_IFDIR | 0755);

uint64_t remember(ViewNodeTable& table, uint64_t parent, const std::string& name, const struct stat& st = realFile(99))
{
    ino_t shown = 0;
    return table.remember(parent, name, st, shown);
}

ino_t shownAfterLookup(ViewNodeTable& table, uint64_t parent, const std::string& name, const struct stat& st)
{
    ino_t shown = 0;
    table.remember(parent, name, st, shown);
    return shown;
}

}  // namespace

// Nodes are names: renames, exchanges and removals through the view move
// or drop names, and a node lives as long as the kernel looks it up.
TEST(ViewNodeTable, NamesFollowRenamesExchangesAndRemovals)
{
    TemporaryFolder top;
    ASSERT_EQ(0, ::mkdir((top / "sub").c_str(), 0755));
    ViewNodeTable table(folderHandle(top.path()));
    const uint64_t root = ViewNodeTable::kRootId;
    const uint64_t sub = remember(table, root, "sub", kFolder);
    const uint64_t a = remember(table, root, "a");
    const uint64_t b = remember(table, sub, "b");
    EXPECT_EQ(a, remember(table, root, "a")) << "the same name is the same node";

    table.renamed(root, "a", sub, "moved");
    EXPECT_EQ("moved", nameOf(table, a));
    EXPECT_EQ(a, remember(table, sub, "moved"));
    EXPECT_NE(a, remember(table, root, "a")) << "the old name is another node now";

    table.exchanged(sub, "moved", sub, "b");
    EXPECT_EQ("b", nameOf(table, a));
    EXPECT_EQ("moved", nameOf(table, b));

    table.renamed(sub, "moved", sub, "b");  // over a: a loses its name
    EXPECT_EQ("(gone)", nameOf(table, a));
    EXPECT_EQ("b", nameOf(table, b));

    table.removed(sub, "b");
    EXPECT_EQ("(gone)", nameOf(table, b));
    const size_t before = table.size();
    table.forget(b, 2);
    EXPECT_EQ(before - 1, table.size());
    EXPECT_FALSE(table.locate(b)) << "a forgotten node is unknown";
    const uint64_t again = remember(table, sub, "b");
    EXPECT_NE(b, again) << "a record used again is another node id";
    EXPECT_TRUE(table.locate(root)) << "the root is never forgotten";
    table.forget(root, 100);
    EXPECT_TRUE(table.locate(root));
}

// What programs see as inode numbers: a file replaced beneath keeps its
// number while the kernel holds its node; hard links share theirs; a real
// number freed by a replaced file and given to another is not shown twice.
TEST(ViewNodeTable, ShownNumbersStayWithTheFileAndStayUnique)
{
    ViewNodeTable table(folderHandle());
    const uint64_t root = ViewNodeTable::kRootId;

    struct Step {
        const char* what;
        const char* name;
        ino_t real;
        ino_t expected;  // 0: a number of the view's own
    };
    const Step steps[] = {
        {"first seen: its real number", "db", 100, 100},
        {"compressed beneath: the number stays", "db", 200, 100},
        {"expanded beneath: still", "db", 300, 100},
        {"a hard link of the new file", "link", 300, 100},
        {"a new file given the freed real number", "journal", 100, 0},
        {"another file on its own number", "other", 400, 400},
    };
    std::set<ino_t> shownNow;
    ino_t fresh = 0;
    for (const Step& step : steps) {
        const ino_t shown = shownAfterLookup(table, root, step.name, realFile(step.real));
        if (step.expected == 0) {
            EXPECT_GE(uint64_t(shown), ViewNodeTable::kFreshInodes) << step.what;
            fresh = shown;
        } else {
            EXPECT_EQ(step.expected, shown) << step.what;
        }
    }
    EXPECT_EQ(fresh, shownAfterLookup(table, root, "journal", realFile(100))) << "a number of its own stays too";
    const uint64_t db = remember(table, root, "db", realFile(300));
    EXPECT_EQ(ino_t(100), table.shownInode(db, realFile(500))) << "getattr after another swap";

    // Another device (a file system mounted inside the folder) with the same number.
    EXPECT_GE(uint64_t(shownAfterLookup(table, root, "elsewhere", realFile(400, S_IFREG | 0644, deviceOf("/") + 1))),
              ViewNodeTable::kFreshInodes);
}

// The tables live in memory a keeper holds: a process that takes over
// finds every node the kernel holds, with its name and number, and goes on
// without reusing what is in use.
TEST(ViewNodeTable, ASecondProcessTakesTheTablesUpAsTheyStood)
{
    TemporaryFolder top;
    ASSERT_EQ(0, ::mkdir((top / "sub").c_str(), 0755));
    const dev_t device = deviceOf(top.path());
    std::shared_ptr<ViewTableMemory> memory;
    uint64_t sub = 0, kept = 0, renamed = 0, removedNode = 0, forgotten = 0;
    ino_t keptShown = 0;
    {
        ViewNodeTable first(folderHandle(top.path()));
        memory = first.memory();
        sub = remember(first, ViewNodeTable::kRootId, "sub", kFolder);
        kept = remember(first, sub, "kept", realFile(10, S_IFREG | 0644, device));
        first.shownInode(kept, realFile(11, S_IFREG | 0644, device));  // replaced beneath once
        keptShown = first.shownInode(kept, realFile(11, S_IFREG | 0644, device));
        renamed = remember(first, sub, "before", realFile(20, S_IFREG | 0644, device));
        first.renamed(sub, "before", ViewNodeTable::kRootId, "after");
        removedNode = remember(first, sub, "removed", realFile(30, S_IFREG | 0644, device));
        first.removed(sub, "removed");
        forgotten = remember(first, sub, "forgotten", realFile(40, S_IFREG | 0644, device));
        first.forget(forgotten, 1);
    }
    ViewNodeTable second(folderHandle(top.path()), memory);
    EXPECT_EQ("kept", nameOf(second, kept));
    EXPECT_EQ(keptShown, second.shownInode(kept, realFile(12, S_IFREG | 0644, device)));
    EXPECT_EQ(ino_t(10), keptShown);
    EXPECT_EQ("after", nameOf(second, renamed));
    EXPECT_EQ("(gone)", nameOf(second, removedNode)) << "removed, and still held by the kernel";
    EXPECT_FALSE(second.locate(forgotten));
    const auto folder = second.locate(sub);
    ASSERT_TRUE(folder);
    struct stat st {};
    EXPECT_EQ(0, folder->status(st)) << "the folder is reached by name again";
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(kept, remember(second, sub, "kept", realFile(12, S_IFREG | 0644, device)));
    const uint64_t added = remember(second, sub, "new", realFile(50, S_IFREG | 0644, device));
    for (uint64_t node : {sub, kept, renamed, removedNode}) {
        EXPECT_NE(node, added);
    }
    EXPECT_EQ(6u, second.size());
}

// The process keeping the mount finds nodes in the tables alone, as the
// serving process left them: a path's node and the deepest folder held on
// its way, never a record whose name or folder differs, nor one freed.
TEST(ViewNodeTable, TheKeeperFindsAPathsNodesInTheTables)
{
    TemporaryFolder top;
    ViewNodeTable table(folderHandle(top.path()));
    const uint64_t root = ViewNodeTable::kRootId;
    const uint64_t a = remember(table, root, "a", kFolder);
    const uint64_t b = remember(table, a, "b", kFolder);
    const uint64_t file = remember(table, b, "file", realFile(10));
    const uint64_t decoy = remember(table, root, "file", realFile(11));  // same name, another folder
    remember(table, a, "file", realFile(12));
    const uint64_t gone = remember(table, b, "gone", realFile(13));
    table.removed(b, "gone");
    const uint64_t forgotten = remember(table, a, "forgotten", realFile(14));
    table.forget(forgotten, 1);
    const uint64_t longer = remember(table, b, "file2", realFile(15));

    const struct {
        std::vector<std::string> path;
        uint64_t node;
        uint64_t folder;
        size_t depth;
    } cases[] = {
        {{}, root, root, 0},
        {{"file"}, decoy, root, 0},
        {{"a", "b", "file"}, file, b, 2},
        {{"a", "b", "file2"}, longer, b, 2},
        {{"a", "b", "fil"}, 0, b, 2},
        {{"a", "b", "gone"}, 0, b, 2},
        {{"a", "forgotten"}, 0, a, 1},
        {{"a", "b", "file", "deeper"}, 0, b, 2},
        {{"b", "file"}, 0, root, 0},
        {{"x", "a", "b", "file"}, 0, root, 0},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& part : c.path) {
            shown += "/" + part;
        }
        const ViewNodeTable::HeldPath held = ViewNodeTable::heldPath(*table.memory(), c.path);
        EXPECT_EQ(c.node, held.node) << shown;
        EXPECT_EQ(c.folder, held.deepestFolder) << shown;
        EXPECT_EQ(c.depth, held.deepestFolderDepth) << shown;
    }
    EXPECT_NE(gone, 0u);
    EXPECT_TRUE(ViewNodeTable::heldPath(*table.memory(), {"a", "b"}).folder);
    EXPECT_FALSE(ViewNodeTable::heldPath(*table.memory(), {"a", "b", "file"}).folder);
}

// A tree of any size: folders are reached by name from the root, and only
// so many of their descriptors are kept.
TEST(ViewNodeTable, FolderDescriptorsAreBounded)
{
    TemporaryFolder top;
    // A low limit of open files, as a view started with one has.
    struct rlimit saved {};
    ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &saved));
    struct rlimit low = saved;
    low.rlim_cur = 128;
    ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &low));
    ViewNodeTable table(folderHandle(top.path()));
    ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &saved));
    const size_t limit = table.folderDescriptorLimit();
    EXPECT_EQ(32u, limit) << "a quarter of the limit";
    std::vector<uint64_t> folders;
    for (size_t i = 0; i < limit * 3; ++i) {
        const std::string name = "f" + std::to_string(i);
        ASSERT_EQ(0, ::mkdir((top / name).c_str(), 0755));
        folders.push_back(remember(table, ViewNodeTable::kRootId, name, kFolder));
    }
    auto openDescriptors = [] {
        return int(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                 std::filesystem::directory_iterator()));
    };
    const int before = openDescriptors();
    for (uint64_t node : folders) {
        ASSERT_TRUE(table.folderOf(node));
    }
    EXPECT_LE(openDescriptors() - before, int(limit));
    for (uint64_t node : folders) {
        EXPECT_TRUE(table.folderOf(node)) << "let go of, and opened again by name";
    }
}

TEST(ViewNodeTable, WhatAFileHoldsIsKeptOnlyWhileItIsTheFileChecked)
{
    ViewNodeTable table(folderHandle());
    const uint64_t file = remember(table, ViewNodeTable::kRootId, "f");
    ViewNodeTable::FileIdentity identity;
    identity.inode = 7;
    identity.size = 100;
    BVCompressedFileCheck::Result compressed;
    compressed.kind = BVCompressedFileCheck::Kind::Compressed;
    compressed.contentSize = 5000;
    table.rememberCheck(file, identity, compressed);

    BVCompressedFileCheck::Result found;
    ASSERT_TRUE(table.lastCheck(file, identity, found));
    EXPECT_EQ(5000u, found.contentSize);
    auto swapped = identity;
    swapped.inode = 8;  // another file under the name
    EXPECT_FALSE(table.lastCheck(file, swapped, found));

    EXPECT_FALSE(table.keepsPageCache(file, identity)) << "nothing cached yet";
    EXPECT_TRUE(table.keepsPageCache(file, identity));
    EXPECT_FALSE(table.keepsPageCache(file, swapped));
}
