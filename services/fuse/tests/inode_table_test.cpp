/*
 * Exercises InodeTable. The root is inode 1, kept, with one lookup, while other numbers come from
 * a digest of the root and the path. insert can count a lookup, and the first insert of a path
 * fixes its kind. forget lowers the count and drops an entry at zero unless it is kept.
 * remove_subtree and children_of work by path prefix and never take the root.
 */
#include "vusk/fuse/inode_table.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace vusk::fuse {
namespace {

// Sorted so the tests don't depend on the order children_of returns.
std::vector<std::string> paths(std::vector<InodeEntry> entries) {
  std::vector<std::string> out;
  for (auto& e : entries) out.push_back(e.path);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(InodeTable, StartsWithTheRootOnly) {
  InodeTable t("//");
  auto root = t.lookup(1);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->path, "//");
  EXPECT_TRUE(root->is_dir);
  EXPECT_TRUE(root->kept);
  EXPECT_EQ(root->lookups, 1u);
  EXPECT_TRUE(t.children_of("//").empty());
}

// A trailing slash makes a different number, a different root text changes the number, and a
// root's own path is 1 whatever its text.
TEST(InodeTable, NumbersAreTheDigestOfRootAndPath) {
  // b3sum of "//" NUL "//g/a/x": 349cb55caf6d0efb...
  EXPECT_EQ(InodeTable("//").inode_of("//g/a/x"), 0xfb0e6daf5cb59c34u);
  EXPECT_NE(InodeTable("//g").inode_of("//g/a/x"), 0xfb0e6daf5cb59c34u);
  EXPECT_NE(InodeTable("//").inode_of("//g/a/"), InodeTable("//").inode_of("//g/a"));
  EXPECT_EQ(InodeTable("//g").inode_of("//g"), 1u);
}

// A counted insert of the root only raises its lookups from 1 to 2; the false kind is ignored.
TEST(InodeTable, RootInsertOnlyCounts) {
  InodeTable t("//");
  EXPECT_EQ(t.insert("//", false, true, false), 1u);
  EXPECT_EQ(t.lookup(1)->lookups, 2u);
  EXPECT_TRUE(t.lookup(1)->is_dir);
}

// The first insert counts no lookup and sets the directory kind, so the second, counted one leaves
// 1 lookup and still a directory.
TEST(InodeTable, FirstInsertFixesTheKind) {
  InodeTable t("//");
  const auto ino = t.insert("//g/a/x", true, false, false);
  EXPECT_EQ(t.insert("//g/a/x", false, true, false), ino);
  EXPECT_TRUE(t.lookup(ino)->is_dir);
  EXPECT_EQ(t.lookup(ino)->lookups, 1u);
}

// Three counted inserts give 3 lookups. Forgetting 2 leaves 1, while forgetting 3 or 5 drops the
// entry, unless it is kept, which stays with 0. The root never goes below 1.
TEST(InodeTable, ForgetLowersAndDrops) {
  struct Case {
    const char* name;
    std::uint64_t n;
    bool keep;
    bool stays;
    std::uint64_t left;
  };
  const Case cases[] = {
      {"part of the count", 2, false, true, 1},
      {"more than the count", 5, false, false, 0},
      {"kept entry", 5, true, true, 0},
      {"exactly the count", 3, false, false, 0},
  };
  for (const Case& c : cases) {
    InodeTable t("//");
    std::uint64_t ino = 0;
    for (int i = 0; i < 3; ++i) ino = t.insert("//g/a/x", false, true, c.keep);
    t.forget(ino, c.n);
    auto e = t.lookup(ino);
    ASSERT_EQ(e.has_value(), c.stays) << c.name;
    if (e) {
      EXPECT_EQ(e->lookups, c.left) << c.name;
    }
  }
  InodeTable t("//");
  t.forget(1, 100);
  EXPECT_EQ(t.lookup(1)->lookups, 1u);
  t.forget(12345, 1);  // no entry: nothing happens
  // An entry with no lookups goes with a forget of 0.
  const auto listed = t.insert("//g", true, false, false);
  t.forget(listed, 0);
  EXPECT_FALSE(t.lookup(listed));
}

// Removing "//g/a/" takes it and "//g/a/x", but the prefix is textual with the slash, so "//g/a"
// and "//g/ab" survive. remove on the root returns 1 and leaves it in place; on any other path it
// returns that path's number.
TEST(InodeTable, RemoveSubtreeTakesOnlyWhatIsBelow) {
  InodeTable t("//");
  for (const char* p : {"//g/a/", "//g/a/x", "//g/a/x/y", "//g/a", "//g/ab"}) {
    t.insert(p, true, false, true);
  }
  t.remove_subtree("//g/a/");
  EXPECT_EQ(paths(t.children_of("//g")), (std::vector<std::string>{"//g/a", "//g/ab"}));
  EXPECT_FALSE(t.lookup(t.inode_of("//g/a/x")));
  EXPECT_FALSE(t.lookup(t.inode_of("//g/a/")));

  t.remove_subtree("//");
  t.remove("//");
  EXPECT_EQ(t.remove("//"), 1u);
  EXPECT_TRUE(t.lookup(1));
  EXPECT_EQ(t.remove("//g/ab"), t.inode_of("//g/ab"));
  EXPECT_FALSE(t.lookup(t.inode_of("//g/ab")));
}

// The table's root is inside the removed subtree, yet stays; the file under it goes.
TEST(InodeTable, RootBelowASubtreeStays) {
  InodeTable t("//g/a");
  t.insert("//g/a/x", false, true, false);
  t.remove_subtree("//g");
  EXPECT_TRUE(t.lookup(1));
  EXPECT_FALSE(t.lookup(t.inode_of("//g/a/x")));
}

// Only one level down, with or without a trailing slash. "//gh" isn't a child of "//g", since the
// match is on "//g/".
TEST(InodeTable, ChildrenAreOneLevelDown) {
  InodeTable t("//");
  for (const char* p : {"//g", "//g/a", "//g/a/x", "//gh"}) t.insert(p, true, false, false);
  EXPECT_EQ(paths(t.children_of("//g")), std::vector<std::string>{"//g/a"});
  EXPECT_EQ(paths(t.children_of("//g/")), std::vector<std::string>{"//g/a"});
  EXPECT_EQ(paths(t.children_of("//")), (std::vector<std::string>{"//g", "//gh"}));
}

}  // namespace
}  // namespace vusk::fuse
