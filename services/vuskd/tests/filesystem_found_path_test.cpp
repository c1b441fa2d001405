// A store that finds a directory on its path already in place, made by a
// concurrent store that has not yet flushed its parent, is not acknowledged
// on the strength of that other store's flush: its own acknowledgement
// waits for a flush of the parent that began after it asked.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ops_repo.hpp"
#include "repository/filesystem/fresh_dirs.hpp"
#include "repository/filesystem/tip_links.hpp"
#include "test_keys.hpp"
#include "vusk/packet/build.hpp"
#include "vusk/vuskd/repository/file_ops.hpp"

namespace vusk::vuskd::repository {
namespace {

std::string parent_of(const std::string& path) { return path.substr(0, path.find_last_of('/')); }

// The system's calls on one clock. Once armed with a prefix, the deepest
// directory made below it is the leaf; the first flush of the leaf's
// parent is held until the leaf has been flushed twice (by the store that
// made it and by the one that found it), or 20 s.
class HoldingOps final : public PassThroughOps {
 public:
  struct Flush {
    std::string dir;
    int began;
    int ended;
    bool ok;
  };

  void arm(std::string prefix) {
    std::lock_guard<std::mutex> guard(mutex_);
    prefix_ = std::move(prefix);
  }
  int tick() {
    std::lock_guard<std::mutex> guard(mutex_);
    return ++clock_;
  }
  std::string leaf() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return leaf_;
  }
  // Blocks until the held flush has begun (or 20 s).
  bool wait_held() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return held_began_ > 0; });
  }
  int held_began() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return held_began_;
  }
  std::vector<Flush> flushes() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return flushes_;
  }

  int fsync_dir(const std::string& path) override {
    std::unique_lock<std::mutex> lock(mutex_);
    const int began = ++clock_;
    if (!leaf_.empty() && held_began_ == 0 && path == parent_of(leaf_)) {
      held_began_ = began;
      changed_.notify_all();
      changed_.wait_for(lock, std::chrono::seconds(20), [&] { return leaf_flushes_ >= 2; });
    }
    lock.unlock();
    const int rc = real().fsync_dir(path);
    const int error = errno;
    lock.lock();
    flushes_.push_back({path, began, ++clock_, rc == 0});
    if (path == leaf_) {
      ++leaf_flushes_;
      changed_.notify_all();
    }
    errno = error;
    return rc;
  }
  int mkdir(const std::string& path, mode_t mode) override {
    const int rc = real().mkdir(path, mode);
    std::lock_guard<std::mutex> guard(mutex_);
    if (rc == 0 && !prefix_.empty() && path.compare(0, prefix_.size(), prefix_) == 0 &&
        path.size() > leaf_.size()) {
      leaf_ = path;
    }
    return rc;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string prefix_;
  std::string leaf_;
  std::vector<Flush> flushes_;
  int clock_ = 0;
  int held_began_ = 0;
  int leaf_flushes_ = 0;
};

// Two locations whose index changes are not serialised with each other.
std::vector<std::string> two_free_locations() {
  tip_links::TipLinks links(system_file_ops(), "", "");
  std::vector<std::string> out;
  std::set<const std::mutex*> taken;
  for (int i = 0; out.size() < 2; ++i) {
    std::string location = fmt::format("l{}", i);
    if (taken.insert(&links.lock_for("u/a/" + location)).second) out.push_back(std::move(location));
  }
  return out;
}

std::string seal_at(std::string_view location, int s, std::string_view data) {
  return *packet::create_seal(testing::signer(1).signing_key, "u", "a", location,
                              fmt::format("{}:000000000", 1700000000 + s), {}, data);
}

TEST(DurabilityFoundPath, AStoreThatFindsADirectoryInPlaceWaitsForAFlushOfItsParent) {
  const struct {
    const char* name;
    const char* below;  // where the first store makes the directory the second finds
  } cases[] = {
      // The shared Blob's thin file: found in place by the second store.
      {"thin file", "hash/B/"},
      // The Blob's back-reference directory: the second store adds its own
      // marker to it, at another location under another lock.
      {"blob back-reference", "ref/B/"},
  };
  const std::vector<std::string> location = two_free_locations();
  const std::string payload = "one Blob under two locations";
  const std::string first = seal_at(location[0], 1, payload);
  const std::string second = seal_at(location[1], 2, payload);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpsRepo<HoldingOps> r;
    ASSERT_TRUE(r.repo);
    // The group and app directories exist and are flushed beforehand.
    ASSERT_TRUE(r.repo->store(seal_at("w", 0, "another payload"), acl::Identity()));
    r.ops->arm(r.dir.path() + "/" + c.below);

    std::thread one([&] { EXPECT_TRUE(r.repo->store(first, acl::Identity())); });
    ASSERT_TRUE(r.ops->wait_held());
    const std::string leaf = r.ops->leaf();
    const std::string held = parent_of(leaf);
    const int asked = r.ops->tick();
    auto stored = r.repo->store(second, acl::Identity());
    const int returned = r.ops->tick();
    one.join();
    ASSERT_TRUE(stored) << stored.error().full();
    ASSERT_LT(r.ops->held_began(), asked);

    // The second store relied on the leaf's entry in `held`: a flush of
    // `held` that began after it asked ended before it returned.
    bool served = false;
    for (const auto& f : r.ops->flushes()) {
      served = served || (f.dir == held && f.ok && f.began > asked && f.ended < returned);
    }
    EXPECT_TRUE(served) << leaf;
    EXPECT_EQ(r.get("//u/a/" + location[1]).value_or(""), second);
  }
}

// What a store owes for the directories on its path: the parents of those
// made by stores that have not flushed them; after a failed flush, until
// some store has flushed the parent; never more than a bounded table.
TEST(DurabilityFoundPath, DirectoriesOwedAreThoseNotYetFlushedByTheStoreThatMadeThem) {
  using Owed = std::vector<std::string>;
  auto owed = [](const FreshDirs& fresh, std::vector<std::string> dirs) {
    std::vector<FreshDirs::Owed> notes;
    fresh.owed(dirs, notes);
    return Owed(dirs.begin() + 1, dirs.end());
  };
  const std::string leaf = "/r/hash/B/cc";
  {
    SCOPED_TRACE("made, flushing, flushed");
    FreshDirs fresh("/r");
    EXPECT_EQ(owed(fresh, {leaf}), Owed());
    fresh.making(leaf);
    EXPECT_EQ(owed(fresh, {leaf}), Owed{"/r/hash/B"});
    EXPECT_EQ(owed(fresh, {"/r/hash/B"}), Owed());
    fresh.flushed({leaf}, true);
    EXPECT_EQ(owed(fresh, {leaf}), Owed());
    EXPECT_EQ(fresh.size(), 0u);
  }
  {
    SCOPED_TRACE("a directory and its parent both made");
    FreshDirs fresh("/r");
    fresh.making("/r/index/u");
    fresh.making("/r/index/u/a");
    EXPECT_EQ(owed(fresh, {"/r/index/u/a"}), (Owed{"/r/index/u", "/r/index"}));
  }
  {
    SCOPED_TRACE("flush failed, then flushed by a store that owed it");
    FreshDirs fresh("/r");
    fresh.making(leaf);
    fresh.flushed({leaf}, false);
    std::vector<std::string> dirs{leaf};
    std::vector<FreshDirs::Owed> notes;
    fresh.owed(dirs, notes);
    EXPECT_EQ(dirs, (Owed{leaf, "/r/hash/B"}));
    // Failed again meanwhile: the later failure still stands.
    fresh.making(leaf);
    fresh.flushed({leaf}, false);
    fresh.settled(notes);
    EXPECT_EQ(owed(fresh, {leaf}), Owed{"/r/hash/B"});
    notes.clear();
    dirs = {leaf};
    fresh.owed(dirs, notes);
    fresh.settled(notes);
    EXPECT_EQ(owed(fresh, {leaf}), Owed());
    EXPECT_EQ(fresh.size(), 0u);
  }
  {
    SCOPED_TRACE("more failures than the table keeps");
    FreshDirs fresh("/r");
    for (std::size_t i = 0; i <= FreshDirs::kMaxFailed; ++i) {
      const std::string dir = fmt::format("/r/index/u/{}", i);
      fresh.making(dir);
      fresh.flushed({dir}, false);
    }
    EXPECT_EQ(fresh.size(), FreshDirs::kMaxFailed);
    // Every directory below the root now counts as not flushed.
    EXPECT_EQ(owed(fresh, {leaf}), (Owed{"/r/hash/B", "/r/hash", "/r"}));
  }
}

}  // namespace
}  // namespace vusk::vuskd::repository
