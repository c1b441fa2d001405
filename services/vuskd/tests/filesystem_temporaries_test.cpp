// Where a store's temporaries live: thin files are unnamed files linked in
// at their storage path (no rename, no name in the shared temporary
// directory), tip links are made beside the link they replace, and what a
// crash left of either is gone when the repository opens again.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ops_repo.hpp"
#include "repository/filesystem/temp_names.hpp"
#include "test_keys.hpp"
#include "test_loops.hpp"
#include "vusk/packet/build.hpp"
#include "vusk/packet/urc.hpp"
#include "vusk/testsupport/temp_dir.hpp"
#include "vusk/vuskd/repository/file_ops.hpp"
#include "vusk/vuskd/repository/filesystem_repository.hpp"

namespace vusk::vuskd::repository {
namespace {

using vusk::testsupport::TempDir;

enum class LinkFault { None, Eio, TakenMeanwhile };

// The system's calls, recording renames, links and directory flushes since
// armed; fails the nth link attempt as armed.
class LinkingOps final : public PassThroughOps {
 public:
  void arm(LinkFault fault, int n) {
    std::lock_guard<std::mutex> guard(mutex_);
    fault_ = fault;
    fail_at_ = n;
    links_ = 0;
    renamed_to_.clear();
    renames_.clear();
    flushed_.clear();
    linked_.clear();
  }
  std::vector<std::string> renamed_to() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return renamed_to_;
  }
  std::vector<std::pair<std::string, std::string>> renames() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return renames_;
  }
  int links() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return links_;
  }
  std::vector<std::string> flushed() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return flushed_;
  }
  std::vector<std::string> linked() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return linked_;
  }

  int fsync_dir(const std::string& path) override {
    const int rc = real().fsync_dir(path);
    std::lock_guard<std::mutex> guard(mutex_);
    flushed_.push_back(path);
    return rc;
  }
  int rename(const std::string& from, const std::string& to) override {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      renamed_to_.push_back(to);
      renames_.emplace_back(from, to);
    }
    return real().rename(from, to);
  }
  int link_unnamed(int fd, const std::string& path) override {
    LinkFault fault = LinkFault::None;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (++links_ == fail_at_) fault = fault_;
    }
    if (fault == LinkFault::Eio) {
      errno = EIO;
      return -1;
    }
    const int rc = real().link_unnamed(fd, path);
    if (rc == 0) {
      std::lock_guard<std::mutex> guard(mutex_);
      linked_.push_back(path);
    }
    if (rc == 0 && fault == LinkFault::TakenMeanwhile) {
      // Another store placed the same bytes a moment before.
      errno = EEXIST;
      return -1;
    }
    return rc;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> renamed_to_;
  std::vector<std::pair<std::string, std::string>> renames_;
  std::vector<std::string> flushed_;
  std::vector<std::string> linked_;
  LinkFault fault_ = LinkFault::None;
  int fail_at_ = 0;
  int links_ = 0;
};

using Repo = OpsRepo<LinkingOps>;

std::string seal_with(std::string_view data, std::string_view tai = "1700000001:000000000") {
  return *packet::create_seal(testing::signer(1).signing_key, "u", "a", "l", tai, {}, data);
}

std::string parent_of(const std::string& path) { return path.substr(0, path.find_last_of('/')); }

TEST(UnnamedThinFiles, ASealStoreLinksItsThreeLayersAndRenamesNoneOfThem) {
  Repo r;
  ASSERT_TRUE(r.repo);
  const std::string seal = seal_with("payload");
  r.ops->arm(LinkFault::None, 0);
  ASSERT_TRUE(r.repo->store(seal, acl::Identity()));
  EXPECT_EQ(r.ops->linked().size(), 3u);
  const std::string hash_dir = r.dir.path() + "/hash/";
  for (const std::string& to : r.ops->renamed_to()) EXPECT_NE(to.rfind(hash_dir, 0), 0u) << to;
  // Each linked name's directory is flushed before the store returns.
  const std::vector<std::string> flushed = r.ops->flushed();
  for (const std::string& path : r.ops->linked()) {
    EXPECT_NE(std::find(flushed.begin(), flushed.end(), parent_of(path)), flushed.end()) << path;
  }
  EXPECT_EQ(r.entries_below(".tmp"), std::vector<std::string>());
  EXPECT_EQ(r.get("//u/a/l").value_or(""), seal);
}

// A location's first tip links are made in place; a newer version moves
// each by a rename within its own directory.
TEST(LinkTemporaries, EveryRenameOfAStoreStaysWithinOneDirectory) {
  Repo r;
  ASSERT_TRUE(r.repo);
  r.ops->arm(LinkFault::None, 0);
  ASSERT_TRUE(r.repo->store(seal_with("payload"), acl::Identity()));
  EXPECT_EQ(r.ops->renames().size(), 0u);  // no link there yet to replace
  r.ops->arm(LinkFault::None, 0);
  const std::string newer = seal_with("newer", "1700000002:000000000");
  ASSERT_TRUE(r.repo->store(newer, acl::Identity()));
  const auto renames = r.ops->renames();
  EXPECT_EQ(renames.size(), 3u);  // the three tip links a Seal moves
  for (const auto& [from, to] : renames) EXPECT_EQ(parent_of(from), parent_of(to)) << to;
  EXPECT_EQ(r.get("//u/a/l").value_or(""), newer);
}

// A process forked after its parent named a temporary names its own after
// itself: under the parent's pid, what it leaves would pass for the
// parent's own and outlive a restart.
TEST(LinkTemporaries, AForkedChildNamesItsOwnAfterItself) {
  auto named_by = [](const std::string& path, pid_t pid) {
    return path.rfind(fmt::format("/d/.{}.", pid), 0) == 0;
  };
  ASSERT_TRUE(named_by(temp_names::next_beside("/d/tip"), getpid()));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(named_by(temp_names::next_beside("/d/tip"), getpid()) ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(named_by(temp_names::next_beside("/d/tip"), getpid()));
}

// Link temporaries a crashed writer left beside tip links go at the next
// open; the links themselves, the markers and names that only look alike
// elsewhere stay.
TEST(LinkTemporaries, ThoseACrashLeftAreRemovedWhenTheRepositoryOpens) {
  TempDir dir;
  const std::string seal = seal_with("payload");
  static testing::TestLoops loops;  // never run
  auto open = [&] {
    FilesystemOptions options;
    options.phc = "$argon2id$v=19$m=8,t=1,p=1$";
    return FilesystemRepository::new_with_phc(dir.path(), std::move(options), loops.executor());
  };
  {
    auto repo = open();
    ASSERT_TRUE(repo) << repo.error().full();
    ASSERT_TRUE((*repo)->store(seal, acl::Identity()));
  }
  const std::string bar = dir.path() + "/index/u/a/l/|";
  const std::string key_dir = bar + "/seal/" + testing::signer(1).verification_key;
  const std::vector<std::string> stale = {bar + "/.1.2.3", bar + "/seal/.44.55.66",
                                          key_dir + "/.7.8.9", bar + "/plex/.1.1.1"};
  for (const std::string& path : stale) {
    ASSERT_EQ(symlink("elsewhere", path.c_str()), 0) << path;
  }
  // Not a link temporary: a location named so, and a link of another name.
  const std::vector<std::string> kept = {dir.path() + "/index/u/a/.9.9.9",
                                         bar + "/.not.a.temp"};
  ASSERT_EQ(mkdir(kept[0].c_str(), 0700), 0);
  ASSERT_EQ(symlink("elsewhere", kept[1].c_str()), 0);
  {
    auto repo = open();
    ASSERT_TRUE(repo) << repo.error().full();
    EXPECT_EQ((*repo)->get(*packet::URC::parse("//u/a/l"), acl::Identity()).value_or(""), seal);
  }
  std::error_code ec;
  for (const std::string& path : stale) {
    EXPECT_FALSE(std::filesystem::is_symlink(path, ec)) << path;
  }
  for (const std::string& path : kept) EXPECT_TRUE(std::filesystem::exists(
      std::filesystem::symlink_status(path, ec))) << path;
  EXPECT_TRUE(std::filesystem::is_symlink(bar + "/tip", ec));
  EXPECT_TRUE(std::filesystem::is_symlink(key_dir + "/tip", ec));
}

// The nth link of a store failing, or finding its name taken by the same
// bytes: a failure leaves nothing indexed and no file behind, a taken name
// is as good as a placed one, and the store given again completes.
TEST(UnnamedThinFiles, AFailingOrRacedLinkLeavesTheStoreWholeOrUndone) {
  const std::string seal = seal_with("payload");
  for (const LinkFault fault : {LinkFault::Eio, LinkFault::TakenMeanwhile}) {
    for (int n = 1; n <= 3; ++n) {
      SCOPED_TRACE(fmt::format("fault {} at link {}", static_cast<int>(fault), n));
      Repo r;
      ASSERT_TRUE(r.repo);
      r.ops->arm(fault, n);
      auto stored = r.repo->store(seal, acl::Identity());
      r.ops->arm(LinkFault::None, 0);
      EXPECT_EQ(r.entries_below(".tmp"), std::vector<std::string>());
      if (fault == LinkFault::Eio) {
        ASSERT_FALSE(stored);
        EXPECT_EQ(r.entries_below("index/u"), std::vector<std::string>());
        auto missing = r.get("//u/a/l");
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error().code(), ErrorCode::NotFound) << missing.error().full();
      } else {
        ASSERT_TRUE(stored) << stored.error().full();
        EXPECT_EQ(r.get("//u/a/l").value_or(""), seal);
      }
      ASSERT_TRUE(r.repo->store(seal, acl::Identity()));
      EXPECT_EQ(r.get("//u/a/l").value_or(""), seal);
    }
  }
}

}  // namespace
}  // namespace vusk::vuskd::repository
