#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ViewNodeTable.h"

namespace {

std::shared_ptr<ViewFolder> folderHandle() { return std::make_shared<ViewFolder>(::open("/", O_PATH | O_DIRECTORY)); }

std::string nameOf(const ViewNodeTable& table, uint64_t node)
{
    const auto where = table.locate(node);
    return where ? where->name : "(gone)";
}

}  // namespace

// Nodes are names: renames, exchanges and removals through the view move
// or drop names, and a node lives as long as the kernel looks it up.
TEST(ViewNodeTable, NamesFollowRenamesExchangesAndRemovals)
{
    ViewNodeTable table(folderHandle());
    const uint64_t root = ViewNodeTable::kRootId;
    const uint64_t sub = table.remember(root, "sub", folderHandle());
    const uint64_t a = table.remember(root, "a", nullptr);
    const uint64_t b = table.remember(sub, "b", nullptr);
    EXPECT_EQ(a, table.remember(root, "a", nullptr)) << "the same name is the same node";

    table.renamed(root, "a", sub, "moved");
    EXPECT_EQ("moved", nameOf(table, a));
    EXPECT_EQ(a, table.remember(sub, "moved", nullptr));
    EXPECT_NE(a, table.remember(root, "a", nullptr)) << "the old name is another node now";

    table.exchanged(sub, "moved", sub, "b");
    EXPECT_EQ("b", nameOf(table, a));
    EXPECT_EQ("moved", nameOf(table, b));

    table.renamed(sub, "moved", sub, "b");  // over a: a loses its name
    EXPECT_EQ("(gone)", nameOf(table, a));
    EXPECT_EQ("b", nameOf(table, b));

    table.removed(sub, "b");
    EXPECT_EQ("(gone)", nameOf(table, b));
    const size_t before = table.size();
    table.forget(b, 1);
    EXPECT_EQ(before - 1, table.size());
    EXPECT_TRUE(table.locate(root)) << "the root is never forgotten";
    table.forget(root, 100);
    EXPECT_TRUE(table.locate(root));
}

TEST(ViewNodeTable, WhatAFileHoldsIsKeptOnlyWhileItIsTheFileChecked)
{
    ViewNodeTable table(folderHandle());
    const uint64_t file = table.remember(ViewNodeTable::kRootId, "f", nullptr);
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
