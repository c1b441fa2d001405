// Directory flushes shared by concurrent stores: one flush serves every
// store that asked before it began, none returns before such a flush has
// ended, and a failed flush fails every store it served.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "repository/filesystem/dir_flusher.hpp"
#include "vusk/common/os_error.hpp"
#include "vusk/vuskd/repository/file_ops.hpp"

namespace vusk::vuskd::repository {
namespace {

// Only directory flushes happen here; each is recorded on one clock of
// events, and the first waits at a gate the test opens.
class GatedOps final : public FileOps {
 public:
  struct Flush {
    std::string dir;
    int began;
    int ended;
  };

  int tick() {
    std::lock_guard<std::mutex> guard(mutex_);
    return ++clock_;
  }
  void open_gate() {
    std::lock_guard<std::mutex> guard(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Waits (bounded) until a flush is held at the gate.
  bool wait_held() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return held_; });
  }
  void fail_flush(int n) {
    std::lock_guard<std::mutex> guard(mutex_);
    fail_at_ = n;
  }
  std::vector<Flush> flushes() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return flushes_;
  }

  int fsync_dir(const std::string& path) override {
    std::unique_lock<std::mutex> lock(mutex_);
    const int began = ++clock_;
    const int n = ++calls_;
    if (n == 1) {
      held_ = true;
      changed_.notify_all();
      changed_.wait_for(lock, std::chrono::seconds(20), [&] { return open_; });
    }
    flushes_.push_back({path, began, ++clock_});
    if (n == fail_at_) {
      errno = EIO;
      return -1;
    }
    return 0;
  }
  int create(const std::string&, int) override { return unused(); }
  ssize_t write(int, const void*, std::size_t) override { return unused(); }
  int fsync(int) override { return unused(); }
  int close(int) override { return unused(); }
  int rename(const std::string&, const std::string&) override { return unused(); }
  int symlink(const std::string&, const std::string&) override { return unused(); }
  int mkdir(const std::string&, mode_t) override { return unused(); }
  int unlink(const std::string&) override { return unused(); }

 private:
  static int unused() {
    ADD_FAILURE() << "only directory flushes are expected";
    errno = EPERM;
    return -1;
  }
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Flush> flushes_;
  int clock_ = 0;
  int calls_ = 0;
  int fail_at_ = 0;
  bool held_ = false;
  bool open_ = false;
};

struct Asked {
  int asked = 0;     // on the clock, before the call
  int returned = 0;  // on the clock, after it
  std::string error;
};

// One store asks first and its flush is held; `others` stores ask
// meanwhile, the gate opens, and every call's result is kept.
std::vector<Asked> ask_while_held(GatedOps& ops, int others,
                                  const std::vector<std::string>& dirs, std::size_t workers = 4) {
  DirFlusher flusher(ops, workers);
  std::vector<Asked> asked(static_cast<std::size_t>(others) + 1);
  auto ask = [&](Asked& a) {
    a.asked = ops.tick();
    auto done = flusher.flush(dirs);
    a.returned = ops.tick();
    if (!done) a.error = done.error().full();
  };
  std::thread first(ask, std::ref(asked[0]));
  EXPECT_TRUE(ops.wait_held());
  std::vector<std::thread> rest;
  for (int i = 1; i <= others; ++i) rest.emplace_back(ask, std::ref(asked[static_cast<std::size_t>(i)]));
  // The gate opens once every store waits: all but the first asked while
  // its flush was held.
  for (int spins = 0; flusher.waiting() < asked.size() && spins < 20000; ++spins) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(flusher.waiting(), asked.size());
  ops.open_gate();
  first.join();
  for (auto& t : rest) t.join();
  return asked;
}

// Two flushes in all, and each call succeeded and returned only after a
// flush that began after it asked.
void expect_two_flushes_covering_each(const GatedOps& ops, const std::vector<Asked>& asked) {
  const auto flushes = ops.flushes();
  EXPECT_EQ(flushes.size(), 2u);
  for (const auto& a : asked) {
    EXPECT_EQ(a.error, "");
    bool covered = false;
    for (const auto& f : flushes) covered = covered || (f.began > a.asked && f.ended < a.returned);
    EXPECT_TRUE(covered) << "asked at " << a.asked;
  }
}

TEST(DirFlusher, StoresAskingDuringAFlushShareTheNextAndNoneReturnsBeforeItsOwn) {
  GatedOps ops;
  // The held flush, then one for the twelve that asked meanwhile.
  expect_two_flushes_covering_each(ops, ask_while_held(ops, 12, {"/r/a"}));
}

// Without worker threads the callers run the flushes, with the same
// sharing and the same guarantee.
TEST(DirFlusher, WithoutWorkersTheCallersFlushAndStillShare) {
  GatedOps ops;
  expect_two_flushes_covering_each(ops, ask_while_held(ops, 5, {"/r/a"}, 0));
}

TEST(DirFlusher, OneStoresDirectoriesAreFlushedSideBySide) {
  GatedOps ops;
  DirFlusher flusher(ops, 4);
  std::thread store([&] { EXPECT_TRUE(flusher.flush({"/r/a", "/r/b", "/r/c"})); });
  ASSERT_TRUE(ops.wait_held());
  // The other two end while the first is still held.
  for (int spins = 0; ops.flushes().size() < 2 && spins < 20000; ++spins) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(ops.flushes().size(), 2u);
  ops.open_gate();
  store.join();
  EXPECT_EQ(ops.flushes().size(), 3u);
}

// The caller runs one flush it began itself (no hand-over to a worker for
// a store that needs one flush); the rest still run beside it on workers.
TEST(DirFlusher, TheCallerRunsOneOfItsOwnFlushes) {
  class ThreadOps final : public FileOps {
   public:
    int fsync_dir(const std::string& path) override { return note(path); }
    int fsync(int fd) override { return note(std::to_string(fd)); }
    std::vector<std::pair<std::string, std::thread::id>> seen() const {
      std::lock_guard<std::mutex> guard(mutex_);
      return seen_;
    }
    int create(const std::string&, int) override { return -1; }
    ssize_t write(int, const void*, std::size_t) override { return -1; }
    int close(int) override { return -1; }
    int rename(const std::string&, const std::string&) override { return -1; }
    int symlink(const std::string&, const std::string&) override { return -1; }
    int mkdir(const std::string&, mode_t) override { return -1; }
    int unlink(const std::string&) override { return -1; }

   private:
    int note(std::string what) {
      std::lock_guard<std::mutex> guard(mutex_);
      seen_.emplace_back(std::move(what), std::this_thread::get_id());
      return 0;
    }
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, std::thread::id>> seen_;
  };
  struct Case {
    std::vector<std::string> dirs;
    std::vector<int> fds;
  };
  for (const Case& c : {Case{{"/r/a"}, {}}, Case{{"/r/a", "/r/b", "/r/c"}, {}},
                        Case{{}, {7, 8, 9}}}) {
    ThreadOps ops;
    DirFlusher flusher(ops, 4);
    if (c.fds.empty()) {
      ASSERT_TRUE(flusher.flush(c.dirs));
    } else {
      EXPECT_EQ(flusher.sync_files(c.fds), std::vector<int>(c.fds.size(), 0));
    }
    const auto seen = ops.seen();
    ASSERT_EQ(seen.size(), c.dirs.size() + c.fds.size());
    const auto on_caller = std::count_if(seen.begin(), seen.end(), [](const auto& s) {
      return s.second == std::this_thread::get_id();
    });
    EXPECT_EQ(on_caller, 1) << seen.size() << " flushes";
  }
}

TEST(DirFlusher, AFailedFlushFailsEveryStoreItServedAndOnlyThose) {
  GatedOps ops;
  ops.fail_flush(2);  // the flush that serves the stores that asked meanwhile
  const auto asked = ask_while_held(ops, 6, {"/r/a"});
  const auto flushes = ops.flushes();
  ASSERT_EQ(flushes.size(), 2u);
  EXPECT_EQ(asked[0].error, "");
  for (std::size_t i = 1; i < asked.size(); ++i) {
    EXPECT_EQ(asked[i].error, "fsync /r/a: " + os_error_text(EIO));
  }
}

TEST(DirFlusher, AGoneDirectoryCountsAsFlushed) {
  class GoneOps final : public FileOps {
   public:
    int fsync_dir(const std::string&) override {
      errno = ENOENT;
      return -1;
    }
    int create(const std::string&, int) override { return -1; }
    ssize_t write(int, const void*, std::size_t) override { return -1; }
    int fsync(int) override { return -1; }
    int close(int) override { return -1; }
    int rename(const std::string&, const std::string&) override { return -1; }
    int symlink(const std::string&, const std::string&) override { return -1; }
    int mkdir(const std::string&, mode_t) override { return -1; }
    int unlink(const std::string&) override { return -1; }
  } ops;
  DirFlusher flusher(ops);
  EXPECT_TRUE(flusher.flush({"/r/pruned"}));
  EXPECT_TRUE(flusher.flush({}));
}

}  // namespace
}  // namespace vusk::vuskd::repository
