// The filesystem backend under concurrent writers and under a writer killed
// at random moments.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vusk/testsupport/temp_dir.hpp"
#include "test_keys.hpp"
#include "test_loops.hpp"
#include "vusk/packet/build.hpp"
#include "vusk/packet/marks.hpp"
#include "vusk/packet/packet.hpp"
#include "vusk/packet/urc.hpp"
#include "vusk/vsb3/blake3.hpp"
#include "vusk/vsb3/typed_text.hpp"
#include "vusk/vuskd/repository/filesystem_repository.hpp"
#include "vusk/vuskd/repository/store_rules.hpp"

namespace vusk::vuskd::repository {
namespace {

using vusk::testsupport::TempDir;

// Every open here uses one fixed low-cost PHC, and all opens share the static loops.
Result<std::shared_ptr<FilesystemRepository>> open(const std::string& root) {
  static testing::TestLoops loops;  // never run
  FilesystemOptions options;
  options.phc = "$argon2id$v=19$m=8,t=1,p=1$";
  return FilesystemRepository::new_with_phc(root, std::move(options), loops.executor());
}

// Gives whole seconds with zero nanoseconds.
std::string tai_at(std::uint64_t seconds) { return fmt::format("{}:000000000", seconds); }
std::string hash_of(std::string_view bytes) {
  return std::string(packet::Packet::from_trusted_view(bytes).pkt_hash());
}
std::string vcoord_of(std::string_view bytes) {
  // Returns the versioned coordinate URC text, which reads back exactly this packet's version.
  return *versioned_coordinate(packet::Packet::from_trusted_view(bytes));
}
std::optional<std::string> link_text(const std::string& path) {
  char buf[1024];
  const ssize_t n = readlink(path.c_str(), buf, sizeof buf);
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

// One stored version: its packet bytes, its TAI and hash for the expected tips, and the signer's
// verification key.
struct Version {
  std::string bytes;
  std::string tai;
  std::string hash;
  std::string key;  // empty for a Plex
};

TEST(FilesystemStress, SixteenWritersLeaveEveryLinkOnTheGreatestRemainingPair) {
  TempDir dir;
  auto repo = open(dir.path());
  ASSERT_TRUE(repo) << repo.error().full();
  const testing::TestSigner keys[2] = {testing::signer(1), testing::signer(2)};

  // 900 Plexes and 100 Seals at one location, TAIs colliding often. The
  // ten newest Plexes are never detached, and every Seal is older than
  // they are, so the Plex links have one right answer.
  std::vector<Version> versions;
  // The fixed seed repeats the TAIs, the store order and the detach picks on every run.
  std::mt19937 rng(42);
  const std::uint64_t base = 1700000000;
  for (int i = 0; i < 1000; ++i) {
    const bool is_seal = i >= 900;
    // Versions 0 to 9 get TAIs from base+1000 to base+1003, above every other version (base +
    // 0..299), so the Plex tips must end on one of them whatever is detached.
    const std::uint64_t seconds =
        i < 10 ? base + 1000 + static_cast<std::uint64_t>(i % 4) : base + rng() % 300;
    Version v;
    v.tai = tai_at(seconds);
    const std::string data = fmt::format("version {}", i);
    if (is_seal) {
      // Seals alternate between the two keys, 50 each.
      const auto& k = keys[i % 2];
      v.bytes = *packet::create_seal(k.signing_key, "u", "c", "l", v.tai, {}, data);
      v.key = k.verification_key;
    } else {
      v.bytes = *packet::create_plex("u", "c", "l", v.tai, {}, data);
    }
    v.hash = hash_of(v.bytes);
    versions.push_back(std::move(v));
  }
  std::vector<std::size_t> order(versions.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // The stores then arrive in shuffled order.
  std::shuffle(order.begin(), order.end(), rng);

  std::atomic<std::size_t> next{0};
  std::mutex mutex;
  std::vector<std::size_t> detachable;  // stored, may be detached
  std::set<std::size_t> detached;
  std::atomic<int> failures{0};
  auto worker = [&](unsigned seed) {
    std::mt19937 local(seed);
    const auto urc = *packet::URC::parse("//u/c/l");
    const auto tips = *packet::URC::parse("//u/c/l/|/");
    // fetch_add hands each position to exactly one worker.
    for (std::size_t n; (n = next.fetch_add(1)) < order.size();) {
      const std::size_t i = order[n];
      if (!(*repo)->store(versions[i].bytes, acl::Identity())) ++failures;
      std::optional<std::size_t> victim;
      {
        std::lock_guard<std::mutex> guard(mutex);
        // Versions 0 to 9 are never added, so they are never detached.
        if (i >= 10) detachable.push_back(i);
        // About one store in eight picks a random stored version to detach; choosing and removing
        // it under the lock means no version is detached twice, while the detach itself runs
        // outside the lock.
        if (local() % 8 == 0 && !detachable.empty()) {
          const std::size_t at = local() % detachable.size();
          victim = detachable[at];
          detachable.erase(detachable.begin() + static_cast<std::ptrdiff_t>(at));
          detached.insert(*victim);
        }
      }
      if (victim && !(*repo)->detach(versions[*victim].hash, acl::Identity())) ++failures;
      // Reads of the location and of its tips run between writes; their results are not checked,
      // only that no store or detach fails.
      if (local() % 4 == 0) (void)(*repo)->get(urc, acl::Identity());
      if (local() % 4 == 0) (void)(*repo)->tips(tips, acl::Identity());
    }
  };
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < 16; ++t) threads.emplace_back(worker, t + 1);
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);

  // The greatest remaining (TAI, hash) of each kind.
  using Pair = std::pair<std::string, std::string>;
  // The pairs compare TAI first and then hash as strings; every TAI here has the same width, so
  // string order is time order.
  std::optional<Pair> plex_max, seal_max;
  std::map<std::string, Pair> key_max;
  std::string seal_key;
  for (std::size_t i = 0; i < versions.size(); ++i) {
    if (detached.count(i)) continue;
    const Version& v = versions[i];
    const Pair pair{v.tai, v.hash};
    if (v.key.empty()) {
      if (!plex_max || pair > *plex_max) plex_max = pair;
    } else {
      if (!seal_max || pair > *seal_max) {
        seal_max = pair;
        seal_key = v.key;
      }
      if (!key_max.count(v.key) || pair > key_max[v.key]) key_max[v.key] = pair;
    }
  }
  const std::string l = dir.path() + "/index/u/c/l/|/";
  ASSERT_TRUE(plex_max && seal_max);
  EXPECT_EQ(link_text(l + "tip"), fmt::format("plex/{}/{}", plex_max->first, plex_max->second));
  EXPECT_EQ(link_text(l + "plex/tip"), fmt::format("{}/{}", plex_max->first, plex_max->second));
  EXPECT_EQ(link_text(l + "seal/tip"),
            fmt::format("{}/{}/{}", seal_key, seal_max->first, seal_max->second));
  // A key whose Seals were all detached must have no per-key tip link.
  for (const auto& k : keys) {
    const auto it = key_max.find(k.verification_key);
    if (it == key_max.end()) {
      EXPECT_FALSE(link_text(l + "seal/" + k.verification_key + "/tip"));
    } else {
      EXPECT_EQ(link_text(l + "seal/" + k.verification_key + "/tip"),
                fmt::format("{}/{}", it->second.first, it->second.second));
    }
  }
}

// ---- a writer killed with SIGKILL -------------------------------------------

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// No thin file is partial: a Blob file hashes to its name, a Plex or Seal
// file ends with its nested mark line.
void expect_whole_thin_files(const std::string& root) {
  // For each type, the two-character subdirectory and the file name rebuild the hash text that the
  // file is checked against.
  for (const char type : {'B', 'P', 'S'}) {
    const std::string type_dir = fmt::format("{}/hash/{}", root, type);
    for (const auto& cc : std::filesystem::directory_iterator(type_dir)) {
      for (const auto& file : std::filesystem::directory_iterator(cc.path())) {
        const std::string name = fmt::format("{}.{}{}", type, cc.path().filename().string(),
                                             file.path().filename().string());
        const std::string bytes = read_all(file.path().string());
        if (type == 'B') {
          // A Blob file holds only the data; its hash is BLAKE3 over a "Data-Length: <size>" line,
          // a blank line and the data, encoded with type letter B.
          const std::string head = fmt::format("Data-Length: {}\n\n", bytes.size());
          const auto digest = vsb3::Blake3Hasher::plain().update(head).update(bytes).finalize();
          EXPECT_EQ(vsb3::t_b64a_h3_encode('B', digest), name);
        } else {
          // A Plex or Seal file must end with its nested mark line: the last 55 bytes begin with
          // the mark and ": " and end with a newline.
          ASSERT_GE(bytes.size(), 110u) << name;
          const std::string_view tail = std::string_view(bytes).substr(bytes.size() - 55);
          EXPECT_EQ(tail.substr(0, 6), std::string(packet::kMark) + ": ") << name;
          EXPECT_EQ(tail.back(), '\n') << name;
        }
      }
    }
  }
}

TEST(FilesystemCrash, KilledWriterLeavesEveryReturnedStoreServedAndNoPartialFile) {
  TempDir dir;
  {
    // The scope closes this repository before any child opens the directory.
    auto repo = open(dir.path());  // bootstrapped once, before any child
    ASSERT_TRUE(repo) << repo.error().full();
  }
  const auto signer = testing::signer(3);
  std::vector<std::string> packets;
  // The 48 KiB of filler per packet makes each store long enough for a kill to land in the middle
  // of one.
  const std::string filler(48 * 1024, 'x');
  for (int i = 0; i < 1500; ++i) {
    const std::string data = fmt::format("{} {}", i, filler);
    const std::string tai = tai_at(1700000000 + static_cast<std::uint64_t>(i));
    // Every third packet (i % 3 == 2) is a Seal, signed by one key.
    packets.push_back(i % 3 == 2
                          ? *packet::create_seal(signer.signing_key, "u", "k", "l", tai, {}, data)
                          : *packet::create_plex("u", "k", "l", tai, {}, data));
  }
  std::mt19937 rng(7);
  std::size_t first = 0;
  int runs = 0;
  // Each run forks a writer that continues from `first`, kills it after 2 to 42 ms, then checks
  // everything it reported.
  for (; runs < 50 && first < packets.size(); ++runs) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(fds[0]);
      auto repo = open(dir.path());
      // The child leaves through _exit, so no framework or static destructors run in it; codes 2
      // to 4 tell which step failed, though the parent ignores the status.
      if (!repo) _exit(2);
      for (std::size_t i = first; i < packets.size(); ++i) {
        if (!(*repo)->store(packets[i], acl::Identity())) _exit(3);
        const std::uint32_t done = static_cast<std::uint32_t>(i);
        // An index reaches the pipe only after its store returned, so every reported index is a
        // store that finished.
        if (write(fds[1], &done, sizeof done) != sizeof done) _exit(4);
      }
      _exit(0);
    }
    close(fds[1]);
    // Waits 2000 to 41999 microseconds.
    usleep(2000 + rng() % 40000);
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    std::optional<std::uint32_t> last;
    // The parent closed its write end and the child is dead, so read returns 0 at the end; the
    // last complete index read is the last store reported.
    for (std::uint32_t done; read(fds[0], &done, sizeof done) == sizeof done;) last = done;
    close(fds[0]);

    auto repo = open(dir.path());
    ASSERT_TRUE(repo) << repo.error().full();
    // With no report, no store returned in this run, and packets[first] is the one that may have
    // been cut.
    const std::size_t returned_end = last ? *last + 1 : first;
    for (std::size_t i = first; i < returned_end; ++i) {
      auto by_hash = (*repo)->get(*packet::URC::parse("////" + hash_of(packets[i])), acl::Identity());
      ASSERT_TRUE(by_hash) << i << ": " << by_hash.error().full();
      EXPECT_EQ(*by_hash, packets[i]);
      auto by_coordinate = (*repo)->get(*packet::URC::parse(vcoord_of(packets[i])), acl::Identity());
      ASSERT_TRUE(by_coordinate) << i << ": " << by_coordinate.error().full();
      EXPECT_EQ(*by_coordinate, packets[i]);
    }
    expect_whole_thin_files(dir.path());
    // The store that may have been cut completes when given again.
    if (returned_end < packets.size()) {
      const std::string& cut = packets[returned_end];
      ASSERT_TRUE((*repo)->store(cut, acl::Identity()));
      auto back = (*repo)->get(*packet::URC::parse(vcoord_of(cut)), acl::Identity());
      ASSERT_TRUE(back) << back.error().full();
      EXPECT_EQ(*back, cut);
    }
    // Skips the packet that was just stored again.
    first = returned_end + 1;
  }
  // All fifty runs must happen, so the packets must not run out first.
  EXPECT_EQ(runs, 50);
}

}  // namespace
}  // namespace vusk::vuskd::repository
