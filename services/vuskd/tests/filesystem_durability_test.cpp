// The filesystem backend's stores as the device sees them: every directory
// that gained a name is flushed before store() returns, and a call that
// fails part way leaves no index entry and no temporary file.

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ops_repo.hpp"
#include "test_keys.hpp"
#include "vusk/packet/build.hpp"
#include "vusk/packet/packet.hpp"
#include "vusk/packet/urc.hpp"
#include "vusk/testsupport/temp_dir.hpp"
#include "vusk/vuskd/repository/file_ops.hpp"
#include "vusk/vuskd/repository/filesystem_repository.hpp"

namespace vusk::vuskd::repository {
namespace {

using vusk::testsupport::TempDir;

std::string parent_of(const std::string& path) { return path.substr(0, path.find_last_of('/')); }

enum class Kind { Write, Fsync, Rename };

// The system's calls, recorded: which directory gained an entry and which
// was flushed, in order. Armed, it fails the nth call of one kind with EIO.
class RecordingOps final : public FileOps {
 public:
  struct Event {
    bool flushed;  // false: the directory gained an entry
    std::string dir;
  };

  void arm(Kind kind, int n) {
    std::lock_guard<std::mutex> guard(mutex_);
    fail_kind_ = kind;
    fail_at_ = n;
    counts_.clear();
  }
  void disarm() {
    std::lock_guard<std::mutex> guard(mutex_);
    fail_at_ = 0;
  }
  void clear() {
    std::lock_guard<std::mutex> guard(mutex_);
    events_.clear();
    counts_.clear();
  }
  std::vector<Event> events() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return events_;
  }
  int count(Kind kind) const {
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = counts_.find(kind);
    return it == counts_.end() ? 0 : it->second;
  }

  int create(const std::string& path, int flags) override {
    const int fd = real().create(path, flags);
    if (fd >= 0) note(false, parent_of(path));
    return fd;
  }
  ssize_t write(int fd, const void* data, std::size_t size) override {
    if (fails(Kind::Write)) return -1;
    return real().write(fd, data, size);
  }
  int fsync(int fd) override {
    if (fails(Kind::Fsync)) return -1;
    return real().fsync(fd);
  }
  int close(int fd) override { return real().close(fd); }
  int fsync_dir(const std::string& path) override {
    if (fails(Kind::Fsync)) return -1;
    const int rc = real().fsync_dir(path);
    if (rc == 0) note(true, path);
    return rc;
  }
  int rename(const std::string& from, const std::string& to) override {
    if (fails(Kind::Rename)) return -1;
    const int rc = real().rename(from, to);
    if (rc == 0) note(false, parent_of(to));
    return rc;
  }
  int symlink(const std::string& target, const std::string& path) override {
    const int rc = real().symlink(target, path);
    if (rc == 0) note(false, parent_of(path));
    return rc;
  }
  int mkdir(const std::string& path, mode_t mode) override {
    const int rc = real().mkdir(path, mode);
    if (rc == 0) note(false, parent_of(path));
    return rc;
  }
  int unlink(const std::string& path) override { return real().unlink(path); }

 private:
  static FileOps& real() { return system_file_ops(); }
  void note(bool flushed, std::string dir) {
    std::lock_guard<std::mutex> guard(mutex_);
    events_.push_back({flushed, std::move(dir)});
  }
  bool fails(Kind kind) {
    std::lock_guard<std::mutex> guard(mutex_);
    const int n = ++counts_[kind];
    if (fail_at_ == 0 || kind != fail_kind_ || n != fail_at_) return false;
    errno = EIO;
    return true;
  }

  mutable std::mutex mutex_;
  std::vector<Event> events_;
  std::map<Kind, int> counts_;
  Kind fail_kind_ = Kind::Write;
  int fail_at_ = 0;  // 1-based; 0: never
};

std::string tai_at(std::uint64_t seconds) { return fmt::format("{}:000000000", seconds); }

// A fresh repository that writes through a RecordingOps, its calls so far
// forgotten.
struct RecordedRepo : OpsRepo<RecordingOps> {
  RecordedRepo() { ops->clear(); }
};

std::string seal_at(const testing::TestSigner& by, std::string_view location, std::uint64_t s,
                    std::string_view data) {
  return *packet::create_seal(by.signing_key, "u", "a", location, tai_at(s), {}, data);
}

TEST(Durability, EveryDirectoryThatGainedAnEntryIsFlushedBeforeTheStoreReturns) {
  RecordedRepo r;
  ASSERT_TRUE(r.repo);
  const auto k1 = testing::signer(1);
  const auto k2 = testing::signer(2);
  const std::string first = seal_at(k1, "l", 1700000001, "one");
  const struct {
    const char* name;
    std::string bytes;
  } stores[] = {
      {"plex at a new deep location",
       *packet::create_plex("u", "a", "x/y/z", tai_at(1700000001), {}, "deep")},
      {"seal with new layers", first},
      {"seal by another key", seal_at(k2, "l", 1700000002, "two")},
      {"newer plex beside the seals",
       *packet::create_plex("u", "a", "l", tai_at(1700000003), {}, "three")},
      {"the first seal again", first},
  };
  const std::string tmp = r.dir.path() + "/.tmp";
  for (const auto& store : stores) {
    SCOPED_TRACE(store.name);
    r.ops->clear();
    auto done = r.repo->store(store.bytes, acl::Identity());
    ASSERT_TRUE(done) << done.error().full();
    // Each directory's last new entry must be followed by a flush of it.
    std::map<std::string, bool> pending;
    int gained = 0;
    for (const auto& e : r.ops->events()) {
      if (e.flushed) {
        pending[e.dir] = false;
      } else if (e.dir != tmp) {
        pending[e.dir] = true;
        ++gained;
      }
    }
    for (const auto& [dir, unflushed] : pending) EXPECT_FALSE(unflushed) << dir;
    if (std::string_view(store.name) != "the first seal again") {
      EXPECT_GT(gained, 0);
    }
  }
}

// A layer already in place is flushed again only while this run does not
// know its directory to be on the device: once the store that placed it
// has flushed it, a second Seal sharing its Blob leaves that directory
// alone; after a failed flush, the next store that finds it flushes it.
TEST(Durability, ALayerFoundInPlaceIsFlushedAgainOnlyUntilItsDirectoryIsKnownFlushed) {
  const std::string payload = "payload shared by two seals";
  const auto k1 = testing::signer(1);
  const struct {
    const char* name;
    int fail_fsync;  // nth fsync of the first store that fails; 0: none
    bool reflushed;
  } cases[] = {
      {"first store flushed", 0, false},
      // Three thin files are flushed first: the fourth is a directory's.
      {"first store's directory flush failed", 4, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordedRepo r;
    ASSERT_TRUE(r.repo);
    if (c.fail_fsync > 0) r.ops->arm(Kind::Fsync, c.fail_fsync);
    const bool first = r.repo->store(seal_at(k1, "l", 1700000001, payload), acl::Identity()).has_value();
    r.ops->disarm();
    EXPECT_EQ(first, c.fail_fsync == 0);
    std::string blob_dir;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(r.dir.path() + "/hash/B", ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_regular_file() && it->file_size() == payload.size()) {
        blob_dir = it->path().parent_path().string();
      }
    }
    ASSERT_FALSE(blob_dir.empty());
    r.ops->clear();
    auto second = r.repo->store(seal_at(k1, "l", 1700000002, payload), acl::Identity());
    ASSERT_TRUE(second) << second.error().full();
    bool flushed = false;
    for (const auto& e : r.ops->events()) flushed = flushed || (e.flushed && e.dir == blob_dir);
    EXPECT_EQ(flushed, c.reflushed);
  }
}

// One table over n for each kind of call: a store whose nth write, fsync
// or rename fails either fails and leaves nothing indexed, or (a tip link
// that could not move) succeeds and reads back; no temporary file stays,
// and the store given again completes.
TEST(DurabilityFailures, TheNthCallFailingLeavesNoIndexEntryAndNoTemporaryFile) {
  const std::string seal = seal_at(testing::signer(1), "l", 1700000001, "payload");
  for (const Kind kind : {Kind::Write, Kind::Fsync, Kind::Rename}) {
    int calls = 0;
    for (int n = 1; n == 1 || n <= calls; ++n) {
      SCOPED_TRACE(fmt::format("kind {} call {} of {}", static_cast<int>(kind), n, calls));
      RecordedRepo run;
      ASSERT_TRUE(run.repo);
      if (n == 1) {
        // A clean store in a twin repository counts the calls of this kind.
        RecordedRepo twin;
        ASSERT_TRUE(twin.repo);
        ASSERT_TRUE(twin.repo->store(seal, acl::Identity()));
        calls = twin.ops->count(kind);
        ASSERT_GT(calls, 0);
      }
      run.ops->arm(kind, n);
      auto stored = run.repo->store(seal, acl::Identity());
      run.ops->disarm();
      EXPECT_EQ(run.entries_below(".tmp"), std::vector<std::string>());
      if (stored) {
        auto back = run.get("//u/a/l");
        ASSERT_TRUE(back) << back.error().full();
        EXPECT_EQ(*back, seal);
      } else {
        EXPECT_EQ(run.entries_below("index/u"), std::vector<std::string>());
        auto missing = run.get("//u/a/l");
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error().code(), ErrorCode::NotFound) << missing.error().full();
      }
      auto again = run.repo->store(seal, acl::Identity());
      ASSERT_TRUE(again) << again.error().full();
      EXPECT_EQ(run.get("//u/a/l").value_or(""), seal);
    }
  }
}

}  // namespace
}  // namespace vusk::vuskd::repository
