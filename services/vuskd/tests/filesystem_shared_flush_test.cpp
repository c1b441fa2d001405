// Concurrent stores that add to one directory share its flushes: fewer
// flushes than stores, none acknowledged before a flush that began after
// its entry, and a failed flush fails every store it served, leaving no
// index entry and no temporary file.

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
#include "repository/filesystem/tip_links.hpp"
#include "test_keys.hpp"
#include "vusk/packet/build.hpp"
#include "vusk/vuskd/repository/file_ops.hpp"

namespace vusk::vuskd::repository {
namespace {

std::string parent_of(const std::string& path) { return path.substr(0, path.find_last_of('/')); }

// The system's calls on one clock. The first flush of the watched
// directory is held until each store has had the directory it made there
// flushed (a store asks for all its flushes at once, so by then every store
// waits for the watched one too), or 20 s; the flush numbered `fail_at` of
// it fails with EIO.
class SharedOps final : public PassThroughOps {
 public:
  struct Flush {
    int began;
    int ended;
    bool ok;
  };

  void watch(std::string dir, int stores, int fail_at) {
    std::lock_guard<std::mutex> guard(mutex_);
    watched_ = std::move(dir);
    stores_ = stores;
    fail_at_ = fail_at;
  }
  int tick() {
    std::lock_guard<std::mutex> guard(mutex_);
    return ++clock_;
  }
  int made(const std::string& dir) const {  // when `dir` was created
    std::lock_guard<std::mutex> guard(mutex_);
    for (const auto& [path, at] : mkdirs_) {
      if (path == dir) return at;
    }
    return 0;
  }
  std::vector<Flush> flushes() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return flushes_;
  }

  int fsync_dir(const std::string& path) override {
    std::unique_lock<std::mutex> lock(mutex_);
    if (path != watched_) {
      if (parent_of(path) == watched_) {
        ++children_;
        arrived_.notify_all();
      }
      lock.unlock();
      return real().fsync_dir(path);
    }
    const int began = ++clock_;
    const int n = ++calls_;
    if (n == 1) {
      arrived_.wait_for(lock, std::chrono::seconds(20), [&] { return children_ >= stores_; });
    }
    lock.unlock();
    int rc = real().fsync_dir(path);
    if (rc == 0 && n == fail_at_) {
      errno = EIO;
      rc = -1;
    }
    const int error = errno;
    lock.lock();
    flushes_.push_back({began, ++clock_, rc == 0});
    errno = error;
    return rc;
  }
  int mkdir(const std::string& path, mode_t mode) override {
    const int rc = real().mkdir(path, mode);
    if (rc == 0) {
      std::lock_guard<std::mutex> guard(mutex_);
      mkdirs_.emplace_back(path, ++clock_);
    }
    return rc;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::string watched_;
  std::vector<std::pair<std::string, int>> mkdirs_;
  std::vector<Flush> flushes_;
  int clock_ = 0;
  int calls_ = 0;
  int children_ = 0;
  int stores_ = 0;
  int fail_at_ = 0;
};

constexpr int kStores = 8;

// Locations whose index changes are not serialised with one another (one
// store holding its location's lock while it waits must not hold up the
// others).
std::vector<std::string> free_locations() {
  tip_links::TipLinks links(system_file_ops(), "", "");
  std::vector<std::string> out;
  std::set<const std::mutex*> taken;
  for (int i = 0; out.size() < kStores; ++i) {
    std::string location = fmt::format("l{}", i);
    if (taken.insert(&links.lock_for("u/a/" + location)).second) out.push_back(std::move(location));
  }
  return out;
}

std::string make_seal(std::string_view location, int i) {
  return *packet::create_seal(testing::signer(1).signing_key, "u", "a", location,
                              fmt::format("{}:000000000", 1700000000 + i), {},
                              fmt::format("payload {}", i));
}

// Signing draws fresh randomness: each test signs its packets once.
struct Batch {
  std::vector<std::string> location = free_locations();
  std::vector<std::string> seal;
  Batch() {
    for (int i = 0; i < kStores; ++i) seal.push_back(make_seal(location[static_cast<std::size_t>(i)], i));
  }
};

struct Outcome {
  int returned = 0;
  std::string error;  // empty: stored
};

// Stores one packet at u/a/w, then the batch at once: each store makes its
// location directory in index/u/a.
std::vector<Outcome> store_side_by_side(OpsRepo<SharedOps>& r, const Batch& b, int fail_at) {
  EXPECT_TRUE(r.repo->store(make_seal("w", 0), acl::Identity()));
  r.ops->watch(r.dir.path() + "/index/u/a", kStores, fail_at);
  std::vector<Outcome> out(kStores);
  std::vector<std::thread> threads;
  for (int i = 0; i < kStores; ++i) {
    threads.emplace_back([&, i] {
      auto stored = r.repo->store(b.seal[static_cast<std::size_t>(i)], acl::Identity());
      out[static_cast<std::size_t>(i)].returned = r.ops->tick();
      if (!stored) out[static_cast<std::size_t>(i)].error = stored.error().full();
    });
  }
  for (auto& t : threads) t.join();
  return out;
}

// A flush of index/u/a that began after store i made its location there
// ended, and succeeded, before store i returned.
bool served(OpsRepo<SharedOps>& r, const std::string& location, const Outcome& o) {
  const int entry = r.ops->made(fmt::format("{}/index/u/a/{}", r.dir.path(), location));
  for (const auto& f : r.ops->flushes()) {
    if (f.ok && f.began > entry && f.ended < o.returned) return true;
  }
  return false;
}

TEST(DurabilityShared, StoresIntoOneDirectoryShareItsFlushesAndNoneReturnsEarly) {
  OpsRepo<SharedOps> r;
  ASSERT_TRUE(r.repo);
  const Batch b;
  const auto outcomes = store_side_by_side(r, b, 0);
  // The held flush, then one for the seven that asked meanwhile.
  EXPECT_EQ(r.ops->flushes().size(), 2u);
  for (int i = 0; i < kStores; ++i) {
    const Outcome& o = outcomes[static_cast<std::size_t>(i)];
    EXPECT_EQ(o.error, "");
    const std::string& location = b.location[static_cast<std::size_t>(i)];
    EXPECT_TRUE(served(r, location, o)) << location;
    EXPECT_EQ(r.get("//u/a/" + location).value_or(""), b.seal[static_cast<std::size_t>(i)]);
  }
}

TEST(DurabilityShared, AFailedSharedFlushFailsEveryStoreItServed) {
  OpsRepo<SharedOps> r;
  ASSERT_TRUE(r.repo);
  const Batch b;
  // The first flush is held while the others make their entries; the
  // second, which serves them, fails.
  const auto outcomes = store_side_by_side(r, b, 2);
  const auto flushes = r.ops->flushes();
  ASSERT_EQ(flushes.size(), 2u);
  const int first_began = flushes[0].ok ? flushes[0].began : flushes[1].began;
  int failed = 0;
  for (int i = 0; i < kStores; ++i) {
    const Outcome& o = outcomes[static_cast<std::size_t>(i)];
    const std::string& location = b.location[static_cast<std::size_t>(i)];
    const std::string urc = "//u/a/" + location;
    SCOPED_TRACE(location);
    if (o.error.empty()) {
      // Only a store whose entry the held flush covered.
      EXPECT_LT(r.ops->made(r.dir.path() + "/index/u/a/" + location), first_began);
      EXPECT_TRUE(served(r, location, o));
      EXPECT_EQ(r.get(urc).value_or(""), b.seal[static_cast<std::size_t>(i)]);
      continue;
    }
    ++failed;
    EXPECT_NE(o.error.find(fmt::format("fsync {}/index/u/a:", r.dir.path())), std::string::npos)
        << o.error;
    EXPECT_EQ(r.entries_below("index/u/a/" + location), std::vector<std::string>());
    auto missing = r.get(urc);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code(), ErrorCode::NotFound) << missing.error().full();
    // Given again, it is stored.
    ASSERT_TRUE(r.repo->store(b.seal[static_cast<std::size_t>(i)], acl::Identity()));
    EXPECT_EQ(r.get(urc).value_or(""), b.seal[static_cast<std::size_t>(i)]);
  }
  EXPECT_GE(failed, 1);
  EXPECT_EQ(r.entries_below(".tmp"), std::vector<std::string>());
}

}  // namespace
}  // namespace vusk::vuskd::repository
