// Handle bytes, file ids and the per-connection handle table.

#include <algorithm>

#include <gtest/gtest.h>

#include "vusk/nfs/handle.hpp"
#include "vusk/vsb3/blake3.hpp"

namespace vusk::nfs {
namespace {

TEST(NfsHandle, RootBytesAndFileId) {
  const Handle h = make_handle("//", "//", true);
  // The hash covers the root, a NUL byte, then the path. The handle holds an 8-byte prefix
  // followed by the first 24 bytes of that hash.
  const Bytes32 hash = vsb3::blake3_hash(std::string_view("//\0//", 5));
  EXPECT_EQ(handle_bytes(h).substr(0, 8), std::string_view("VUSK\1\0\0\0", 8));
  EXPECT_TRUE(std::equal(hash.begin(), hash.begin() + 24, h.begin() + 8));
  std::uint64_t le = 0;
  // The file id is hash bytes 0 to 7 read as a little-endian integer, built here from the top byte
  // down.
  for (int i = 7; i >= 0; --i) le = (le << 8) | hash[static_cast<std::size_t>(i)];
  EXPECT_EQ(fileid_of(h), le);
  EXPECT_NE(make_handle("//", "//", false), h);  // the kind is part of the handle
}

// An all-zero id is reported as 1; a nonzero id, here 2 from its low byte, is kept.
TEST(NfsHandle, ZeroIdBecomesOne) {
  Handle h{};
  EXPECT_EQ(fileid_of(h), 1u);
  h[8] = 2;
  EXPECT_EQ(fileid_of(h), 2u);
}

TEST(NfsHandle, FormCheck) {
  const std::string good(handle_bytes(make_handle("//", "//g", true)));
  EXPECT_TRUE(handle_from_bytes(good));
  // Only exactly 32 bytes with the right first four pass: 31 bytes, 33 bytes and a changed magic
  // are refused.
  EXPECT_FALSE(handle_from_bytes(good.substr(0, 31)));
  EXPECT_FALSE(handle_from_bytes(good + "x"));
  EXPECT_FALSE(handle_from_bytes("VUSJ" + good.substr(4)));
}

// Sorted so that comparisons do not depend on the order of children_of.
std::vector<std::string> paths(const HandleTable& t, std::string_view dir) {
  std::vector<std::string> out;
  for (const auto& e : t.children_of(dir)) out.push_back(e.path);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(NfsHandleTable, RootAlwaysStays) {
  HandleTable t("//");
  EXPECT_TRUE(t.lookup(t.root_handle()));
  t.remove("//", true);
  t.remove_subtree("//");
  EXPECT_TRUE(t.lookup(t.root_handle()));
}

TEST(NfsHandleTable, RemoveSubtreeKeepsSiblingsWithTheSamePrefix) {
  HandleTable t("//");
  // //g/ab shares the text prefix //g/a but lies outside it, so removal must match whole path
  // components.
  for (const char* p : {"//g/a", "//g/a/x", "//g/a/x/y", "//g/ab"}) t.insert(p, true);
  t.remove_subtree("//g/a");
  EXPECT_FALSE(t.lookup(make_handle("//", "//g/a", true)));
  EXPECT_FALSE(t.lookup(make_handle("//", "//g/a/x", true)));
  EXPECT_FALSE(t.lookup(make_handle("//", "//g/a/x/y", true)));
  EXPECT_TRUE(t.lookup(make_handle("//", "//g/ab", true)));
}

TEST(NfsHandleTable, RemoveOnlyTheGivenKind) {
  HandleTable t("//");
  t.insert("//g/f", true);
  t.insert("//g/f", false);
  t.remove("//g/f", false);
  EXPECT_FALSE(t.lookup(make_handle("//", "//g/f", false)));
  EXPECT_TRUE(t.lookup(make_handle("//", "//g/f", true)));
}

TEST(NfsHandleTable, ChildrenOf) {
  HandleTable t("//");
  // Only direct children count: //g/a/b is a grandchild of //g, and //gx belongs to the root, not
  // to //g.
  for (const char* p : {"//g", "//g/a", "//g/a/b", "//gx"}) t.insert(p, true);
  EXPECT_EQ(paths(t, "//g"), (std::vector<std::string>{"//g/a"}));
  EXPECT_EQ(paths(t, "//"), (std::vector<std::string>{"//g", "//gx"}));
}

TEST(NfsHandleTable, GetOrInsertKeepsTheStoredEntry) {
  HandleTable t("//r/a/l");
  // The handle is built from the table's root and the path, so the constructor's root is part of
  // the handles the table issues.
  const Handle h = t.get_or_insert("//r/a/l/f", false);
  EXPECT_EQ(h, make_handle("//r/a/l", "//r/a/l/f", false));
  ASSERT_TRUE(t.lookup(h));
  EXPECT_EQ(t.lookup(h)->path, "//r/a/l/f");
  EXPECT_FALSE(t.lookup(h)->is_dir);
}

}  // namespace
}  // namespace vusk::nfs
