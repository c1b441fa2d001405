/*
 * Checks the attribute builders. A file's mode comes from its stored meta or from a default set by
 * rw, and its block count follows its size. A time before the epoch becomes zero. Directory modes
 * depend only on rw, and mkdir_attr's values are fixed.
 */
#include "vusk/fuse/attr.hpp"

#include <gtest/gtest.h>

namespace vusk::fuse {
namespace {

// With no stored mode the default is 0444 read-only or 0644 read-write. A stored mode wins
// whatever rw is, its type bits are replaced by the regular-file bits, and set-id and sticky bits
// survive. Blocks round up in 512s: 0→0, 1→1, 512→1, 513→2.
TEST(FuseAttr, FileRule) {
  struct Case {
    const char* name;
    std::uint64_t size;
    bool rw;
    FileMeta meta;
    std::uint32_t mode;
    std::uint64_t blocks;
  };
  const Case cases[] = {
      {"read-only default", 0, false, {}, 0100444, 0},
      {"read-write default", 513, true, {}, 0100644, 2},
      {"stored mode unmasked", 512, false, {0600, {}, {}}, 0100600, 1},
      {"type bits dropped", 1, true, {040755, {}, {}}, 0100755, 1},
      {"set-id and sticky bits kept", 1, false, {07755, {}, {}}, 0107755, 1},
  };
  for (const Case& c : cases) {
    const abi::Attr a = file_attr(9, c.size, UnixTime{100, 5}, c.rw, c.meta);
    EXPECT_EQ(a.mode, c.mode) << c.name;
    EXPECT_EQ(a.blocks, c.blocks) << c.name;
    EXPECT_EQ(a.nlink, 1u) << c.name;
    EXPECT_EQ(a.blksize, 4096u) << c.name;
    EXPECT_EQ(a.ino, 9u) << c.name;
  }
  // The single time given also feeds ctime, as ctimensec shows.
  const abi::Attr owned = file_attr(2, 0, UnixTime{7, 8}, false, {{}, 1000, 100});
  EXPECT_EQ(owned.uid, 1000u);
  EXPECT_EQ(owned.gid, 100u);
  EXPECT_EQ(owned.mtime, 7u);
  EXPECT_EQ(owned.ctimensec, 8u);
}

// Seconds of -5 zero all three times, and their nanoseconds too, though 3 was given.
TEST(FuseAttr, TimesBeforeTheEpochAreZero) {
  const abi::Attr a = file_attr(2, 0, UnixTime{-5, 3}, false, {});
  EXPECT_EQ(a.atime + a.mtime + a.ctime, 0u);
  EXPECT_EQ(a.atimensec + a.mtimensec + a.ctimensec, 0u);
}

// mkdir_attr ignores rw: 0755, two links, a 4096 size and one block.
TEST(FuseAttr, Directories) {
  EXPECT_EQ(dir_attr(1, {}, false).mode, 040555u);
  EXPECT_EQ(dir_attr(1, {}, true).mode, 040755u);
  const abi::Attr m = mkdir_attr(3, UnixTime{10, 20});
  EXPECT_EQ(m.mode, 040755u);
  EXPECT_EQ(m.nlink, 2u);
  EXPECT_EQ(m.size, 4096u);
  EXPECT_EQ(m.blocks, 1u);
  EXPECT_EQ(m.mtimensec, 20u);
}

}  // namespace
}  // namespace vusk::fuse
