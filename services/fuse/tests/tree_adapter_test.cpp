// The model tree as the kernel handlers see it, over a real private
// repository without a home.

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>

#include "vusk/fsmodel/private_repository.hpp"
#include "vusk/fsmodel/tree.hpp"
#include "vusk/fuse/tree_adapter.hpp"
#include "vusk/packet/build.hpp"
#include "vusk/vuskd/repository/repository.hpp"

namespace vusk::fuse {
namespace {

using fsmodel::TreeError;

// Each named TreeError kind has its own errno. An "other" error maps by its code: NotFound gives
// ENOENT, Forbidden gives EACCES, and Internal or an error with no code gives EIO.
TEST(ToErrno, EachKindHasItsErrno) {
  struct Case {
    const char* name;
    TreeError error;
    int expected;
  };
  const Case cases[] = {
      {"stale", TreeError::stale(), ESTALE},
      {"read only", TreeError::read_only(), EROFS},
      {"too large", TreeError::too_large("file too large"), EFBIG},
      {"invalid", TreeError::invalid("bad coordinate"), EINVAL},
      {"not dir", TreeError::not_dir(), ENOTDIR},
      {"not found", TreeError::not_found(), ENOENT},
      {"other not found", TreeError::other(Error(ErrorCode::NotFound, "Packet not found")), ENOENT},
      {"other forbidden", TreeError::other(Error(ErrorCode::Forbidden, "no right")), EACCES},
      {"other io", TreeError::other(Error("connection refused")), EIO},
      {"other internal", TreeError::other(Error(ErrorCode::Internal, "disk")), EIO},
  };
  for (const Case& c : cases) EXPECT_EQ(to_errno(c.error), c.expected) << c.name;
}

// Seconds gain the 37-second offset and are zero-padded to at least ten digits, so 1700000000
// becomes "1700000037". Nanoseconds are padded to nine digits. Negative seconds print as zero
// rather than as -5+37, while their nanoseconds are kept. An eleven-digit value simply grows
// wider.
TEST(TaiFromUnix, FixedWidthsAndTheOffset) {
  EXPECT_EQ(tai_from_unix(UnixTime{0, 0}), "0000000037:000000000");
  EXPECT_EQ(tai_from_unix(UnixTime{1700000000, 1}), "1700000037:000000001");
  EXPECT_EQ(tai_from_unix(UnixTime{-5, 7}), "0000000000:000000007");
  EXPECT_EQ(tai_from_unix(UnixTime{10000000000, 999999999}), "10000000037:999999999");
}

// Each test runs over a fresh private repository opened on an idle loop. tree() wraps a model with
// no home and a home-request callback that does nothing, under an inode table rooted at "//g".
class ModelTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = fsmodel::open_private_repository(loop_.io());
    ASSERT_TRUE(opened) << opened.error().full();
    repo_ = *opened;
  }

  // Each call replaces the fixture's tree_, so a test calls it once and keeps the returned
  // reference.
  FsTree& tree(bool rw) {
    fsmodel::TreeSettings s;
    s.rw = rw;
    auto model = std::make_shared<fsmodel::Tree>(repo_, std::move(s), nullptr,
                                                 [](const fsmodel::HomeRequest&, const Error&) {});
    tree_ = make_model_tree(std::move(model), InodeTable("//g"));
    return *tree_;
  }

  void store(std::string_view location, std::string_view data) {
    // The time text is what tai_from_unix gives for Unix 1700000000, which is why file_info later
    // reports mtime.sec 1700000000.
    auto plex = packet::create_plex("g", "a", location, "1700000037:000000001", {}, data);
    ASSERT_TRUE(plex);
    ASSERT_TRUE(repo_->store(*plex, vuskd::acl::Identity(vuskd::acl::Internal{})));
  }

  fsmodel::IdleLoop loop_;
  std::shared_ptr<vuskd::repository::Repository> repo_;
  std::unique_ptr<FsTree> tree_;
};

TEST_F(ModelTreeTest, ListsReadsAndShowsStoredFiles) {
  store("x/y", "hello");
  store("z", "zz");
  FsTree& t = tree(false);
  // "x" lists as a directory because only "x/y" was stored under it. The two entries come back as
  // x first, then z.
  auto listed = t.list_dir("//g/a");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].name, "x");
  EXPECT_TRUE((*listed)[0].is_dir);
  EXPECT_EQ((*listed)[1].path, "//g/a/z");
  // Listed entries are registered without a lookup counted.
  auto entry = t.inodes().lookup(t.inodes().inode_of("//g/a/z"));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->lookups, 0u);

  // find_entry nests two results: the outer one fails on error, and the inner one is empty when
  // the name is simply absent.
  auto found = t.find_entry("//g/a/x", "y");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->path, "//g/a/x/y");
  auto missing = t.find_entry("//g/a/x", "q");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  auto info = t.file_info("//g/a/x/y");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->size, 5u);
  EXPECT_EQ(info->mtime.sec, 1700000000);
  // Offset 1 and length 3 on "hello" give "ell".
  auto bytes = t.read_file_range("//g/a/x/y", 1, 3);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, "ell");
  auto absent = t.file_info("//g/a/nope");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().value, ENOENT);
}

TEST_F(ModelTreeTest, ReadOnlyRefusesChanges) {
  store("z", "zz");
  FsTree& t = tree(false);
  // write takes an inode, not a path, so the file's inode is registered by hand first.
  const std::uint64_t ino = t.inodes().insert("//g/a/z", false, true, false);
  // A tree built with rw false refuses the write with EROFS.
  auto wrote = t.write(ino, 0, "x");
  ASSERT_FALSE(wrote);
  EXPECT_EQ(wrote.error().value, EROFS);
}

TEST_F(ModelTreeTest, WritesCommitAndRemove) {
  store("z", "zz");
  FsTree& t = tree(true);
  const std::uint64_t ino = t.inodes().insert("//g/a/z", false, true, false);
  // Writing at offset 2 of the stored "zz" extends the buffer to "zzabc", size 5. The resize to 4
  // cuts it to "zzab", and only commit_file makes that visible to read_file_range, which returns 4
  // bytes even when asked for 100.
  ASSERT_TRUE(t.write(ino, 2, "abc"));
  ASSERT_TRUE(t.buffer_bytes(ino));
  EXPECT_EQ(*t.buffer_bytes(ino), std::string("zzabc"));
  ASSERT_TRUE(t.buffer_facts(ino));
  EXPECT_EQ(t.buffer_facts(ino)->size, 5u);
  ASSERT_TRUE(t.resize(ino, 4));
  ASSERT_TRUE(t.commit_file(ino));
  auto bytes = t.read_file_range("//g/a/z", 0, 100);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, "zzab");

  AttrChange change;
  // The mode includes the regular-file type bits, yet meta.mode shows only 0600. mtime_now moves
  // mtime past the stored 1700000000.
  change.mode = 0100600;
  change.mtime_now = true;
  auto changed = t.set_attrs(ino, change);
  ASSERT_TRUE(changed) << changed.error().value;
  auto info = t.file_info("//g/a/z");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->meta.mode, 0600u);
  EXPECT_GT(info->mtime.sec, 1700000000);

  // create_file returns the inode it registered for "//g/a/new". The file is committed before
  // file_info looks for it.
  auto created = t.create_file("//g/a", "new");
  ASSERT_TRUE(created);
  EXPECT_EQ(*created, t.inodes().inode_of("//g/a/new"));
  ASSERT_TRUE(t.commit_file(*created));
  ASSERT_TRUE(t.file_info("//g/a/new"));
  // After removal the path reports ENOENT again.
  ASSERT_TRUE(t.remove_file("//g/a/new"));
  auto gone = t.file_info("//g/a/new");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().value, ENOENT);
}

TEST_F(ModelTreeTest, UnknownInodesAndBadPathsAreRefused) {
  FsTree& t = tree(true);
  // Inode 12345 was never registered, so it counts as stale.
  auto unknown = t.write(12345, 0, "x");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().value, ESTALE);
  // The inode is registered but nothing was written to it, so there is no buffer to commit and the
  // result is also ESTALE.
  auto no_buffer = t.commit_file(t.inodes().insert("//g/a/q", false, true, false));
  ASSERT_FALSE(no_buffer);
  EXPECT_EQ(no_buffer.error().value, ESTALE);
  // A group-level path has no location: no file can live there.
  auto bad = t.create_file("//g", "x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().value, EINVAL);
}

}  // namespace
}  // namespace vusk::fuse
