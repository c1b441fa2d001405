// The cost of one STORE as the repository grows: a repository is filled to
// 1k, 10k or 100k Seals, then the built vuskd opens it as a user's daemon
// would and one client times a few hundred STOREs of fresh Seals, one after
// the other. Counter `per_store_us` is the median of those round trips;
// it should stay flat from 1k to 100k on both backends (arg 0 filesystem,
// arg 1 SQLite; bench/scale.py prints the row and the ratio 100k ÷ 1k).
//
// The fill goes through the repository library in-process, from 64 threads
// (the daemon is not running then: it takes the repository's lock), so the
// 100k case costs the disk's share and little else. Counter `fill_s` is
// that fill's wall time. The repository lives in /tmp or in
// $VUSK_BENCH_DIR, like the other daemon cases.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "scratch_dir.hpp"
#include "session_testing.hpp"
#include "vusk/packet/build.hpp"
#include "vusk/packet/headers.hpp"
#include "vusk/packet/keys.hpp"
#include "vusk/packet/read.hpp"
#include "vusk/packet/tai.hpp"
#include "vusk/testsupport/daemon.hpp"
#include "vusk/vsb3/schnorr.hpp"
#include "vusk/vsb3/typed_text.hpp"
#include "vusk/vuskd/repository/bootstrap.hpp"
#include "vusk/vuskd/repository/filesystem_repository.hpp"
#include "vusk/vuskd/repository/loop_executor_asio.hpp"
#include "vusk/vuskd/repository/sqlite_repository.hpp"

namespace {

using namespace vusk;
using Clock = std::chrono::steady_clock;
using vuskd::testing::TestClient;

const std::string kMark = "\xF0\x9F\x96\xA7";
constexpr int kFillThreads = 64;
constexpr int kTimedStores = 300;

std::string header_of(const std::string& packet, std::string_view name) {
  packet::Headers headers(packet);
  while (auto h = headers.next()) {
    if (h->name == name) return std::string(h->value);
  }
  return "";
}

std::string bench_dir() { return vusk::bench::make_scratch_dir("vusk-scale"); }

// Removes a tree from 16 threads, one subtree three levels down at a time:
// a filesystem repository of 100k packets holds millions of entries, and
// one thread unlinking them waits on the shared disk for many minutes.
void remove_tree(const std::string& root) {
  namespace fs = std::filesystem;
  std::vector<fs::path> parts;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it.depth() == 3 || !it->is_directory(ec)) {
      parts.push_back(it->path());
      it.disable_recursion_pending();
    }
  }
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&] {
      std::error_code ignored;
      for (std::size_t i = next++; i < parts.size(); i = next++) fs::remove_all(parts[i], ignored);
    });
  }
  for (auto& thread : threads) thread.join();
  fs::remove_all(root, ec);
}

struct Scratch {
  std::string path = bench_dir();
  ~Scratch() { remove_tree(path); }
};

// The repository opened as the daemon opens it by default (no PHC given,
// the default ring0 token), so the daemon later finds it as its own.
std::shared_ptr<vuskd::repository::Repository> open_in_process(const std::string& dir,
                                                                bool sqlite,
                                                                asio::io_context& io) {
  namespace repo = vuskd::repository;
  if (sqlite) {
    if (::mkdir(dir.c_str(), 0700) != 0) std::abort();
    return repo::SqliteRepository::new_with_phc(dir + "/vusk.db", repo::SqliteOptions{},
                                                io.get_executor())
        .value();
  }
  return repo::FilesystemRepository::new_with_phc(dir, repo::FilesystemOptions{},
                                                  io.get_executor())
      .value();
}

// `count` Seals at distinct locations, stored as the repository itself
// from 64 threads. Returns the wall time in seconds.
double fill(const std::string& dir, bool sqlite, int count) {
  asio::io_context io;
  const auto repository = open_in_process(dir, sqlite, io);
  const std::string key = packet::generate_signing_verifying_pair().signing_key;
  std::atomic<int> next{0};
  std::atomic<int> failed{0};
  const auto began = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kFillThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = next++; i < count; i = next++) {
        const std::string seal =
            packet::create_seal(key, "u", "bench", fmt::format("c{}/p{}", t, i),
                                std::string(packet::Tai::now().text()), {},
                                fmt::format("fill payload {}", i))
                .value();
        if (!repository->store(seal, vuskd::acl::Identity())) ++failed;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  if (failed.load() != 0) std::abort();
  return std::chrono::duration<double>(Clock::now() - began).count();
}

packet::KeyTexts ring0_login(std::string_view repo_vkey) {
  namespace bs = vuskd::repository::bootstrap;
  const std::string token =
      bs::compute_derived_token(bs::kDefaultRing0Token, bs::password_salt("ring0", repo_vkey), {})
          .value();
  const std::string secret = fmt::format("{}/ring0/{}", token, repo_vkey);
  const Bytes32 key = vsb3::derive_key_from_secret(as_bytes(secret)).value();
  return {vsb3::t_b64a_h3_encode('&', key),
          vsb3::t_b64a_h3_encode('V', vsb3::get_verification_key(key).value())};
}

void BM_Vuskd_ScaleStore(benchmark::State& state) {
  const bool sqlite = state.range(0) == 1;
  const int packets = static_cast<int>(state.range(1));
  Scratch scratch;
  const std::string repo_dir = scratch.path + "/repo";
  const double fill_s = fill(repo_dir, sqlite, packets);

  testsupport::DaemonOptions options;
  options.program = VUSKD_BINARY;
  options.repo = repo_dir;
  options.env = {sqlite ? "VUSKD_BACKEND=sqlite" : "VUSKD_BACKEND=filesystem",
                 "SPDLOG_LEVEL=warn"};
  testsupport::Daemon daemon(options);
  TestClient client = TestClient::tcp(daemon.port("tcp"));
  const std::string hello =
      client.roundtrip(packet::create_null_with_headers({{"App", kMark + "HELLO"}}, "").value())
          .value();
  const packet::KeyTexts ring0 = ring0_login(header_of(hello, "Seal-By"));
  const std::string location = "localhost/ring0/" + header_of(hello, "Session-ID");

  // Requests are signed before the clock starts: only the round trip counts.
  std::vector<std::string> requests;
  std::vector<std::string> hashes;
  for (int i = 0; i < kTimedStores; ++i) {
    const std::string tai(packet::Tai::now().text());
    const std::string seal = packet::create_seal(ring0.signing_key, "u", "bench",
                                                 fmt::format("timed/p{}", i), tai, {},
                                                 fmt::format("timed payload {}", i))
                                 .value();
    hashes.emplace_back(packet::read_packet_view(seal).value().pkt_hash());
    requests.push_back(
        packet::create_seal(ring0.signing_key, "repo", kMark + "STORE", location, tai, {}, seal)
            .value());
  }

  std::vector<double> micros;
  for (auto _ : state) {
    for (int i = 0; i < kTimedStores; ++i) {
      const auto began = Clock::now();
      auto reply = client.roundtrip(requests[i]);
      micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - began).count());
      const std::size_t blank = reply ? reply->find("\n\n") : std::string::npos;
      if (blank == std::string::npos ||
          reply->compare(blank + 2, hashes[i].size(), hashes[i]) != 0) {
        state.SkipWithError("a timed STORE was not acknowledged with its hash");
        return;
      }
    }
  }
  std::sort(micros.begin(), micros.end());
  state.counters["per_store_us"] = micros[micros.size() / 2];
  state.counters["p90_store_us"] = micros[micros.size() * 9 / 10];
  state.counters["fill_s"] = fill_s;
  state.SetLabel(sqlite ? "sqlite" : "filesystem");
}
BENCHMARK(BM_Vuskd_ScaleStore)
    ->ArgsProduct({{0, 1}, {1000, 10000, 100000}})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
