// The vuskd program under load: 64 TCP clients send 10,000 requests in
// all (5,000 STOREs of a ring0 Seal and 5,000 GETs reading each back, every
// reply checked), against the built program on a fresh repository, on the
// filesystem (arg 0) and SQLite (arg 1) backends, in /tmp or in
// $VUSK_BENCH_DIR.
//
// Bound: the daemon's signature work for the same requests on the same
// cores: per STORE two verifies (the request Seal, the stored Seal) and one
// sign (the reply Seal), per GET one verify (the request). Counter `ratio`
// = requests/s ÷ that bound. The disk bounds a durable store first: read
// items_per_second against BM_Probe_FsyncRename64 (filesystem) and
// BM_Probe_Sqlite64PerTxn (SQLite), run beside it (bench/ratios.py).
//
// CPU: `daemon_cpu_us_per_pair` is the daemon's user+system CPU across the
// timed run per STORE+GET pair; `sig_us_per_pair` times here, on one core,
// the same signature calls the daemon makes for one pair; `cpu_ratio` is
// the first over the second (1 would be a daemon doing nothing else).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "scratch_dir.hpp"
#include "daemon_cpu.hpp"
#include "session_testing.hpp"
#include "vusk/packet/build.hpp"
#include "vusk/packet/headers.hpp"
#include "vusk/packet/keys.hpp"
#include "vusk/packet/read.hpp"
#include "vusk/packet/tai.hpp"
#include "vusk/vsb3/schnorr.hpp"
#include "vusk/vsb3/typed_text.hpp"
#include "vusk/vuskd/repository/bootstrap.hpp"

extern char** environ;

namespace {

using namespace vusk;
using vuskd::testing::TestClient;

const std::string kMark = "\xF0\x9F\x96\xA7";
constexpr int kClients = 64;
constexpr int kPairs = 5000;  // STORE + GET each: 10,000 requests

std::string header(const std::string& packet, std::string_view name) {
  packet::Headers headers(packet);
  while (auto h = headers.next()) {
    if (h->name == name) return std::string(h->value);
  }
  return "";
}

std::string data_of(const std::string& packet) {
  const std::size_t blank = packet.find("\n\n");
  return blank == std::string::npos ? "" : packet.substr(blank + 2);
}

// The built vuskd on a temporary directory, TCP on 127.0.0.1.
class Daemon {
 public:
  explicit Daemon(bool sqlite) {
    // VUSK_BENCH_DIR (for example a tmpfs) sets where the repository lives,
    // to tell the storage device's share from the daemon's own.
    dir_ = bench::make_scratch_dir("vusk-bench");
    std::vector<std::string> args{VUSKD_BINARY, "--path", dir_ + "/repo", "--bind",
                                  "tcp+127.0.0.1:0"};
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string_view(*e).substr(0, 14) != "VUSKD_BACKEND=") env.emplace_back(*e);
    }
    env.emplace_back(sqlite ? "VUSKD_BACKEND=sqlite" : "VUSKD_BACKEND=filesystem");
    env.emplace_back("SPDLOG_LEVEL=warn");
    int out[2];
    if (::pipe(out) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (::posix_spawn(&pid_, VUSKD_BINARY, &actions, nullptr, argv.data(), envp.data()) != 0) {
      std::abort();
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string text;
    char buffer[4096];
    while (text.find("VUSKD_LISTEN=") == std::string::npos || text.back() != '\n') {
      const ssize_t n = ::read(out[0], buffer, sizeof buffer);
      if (n <= 0) std::abort();
      text.append(buffer, static_cast<std::size_t>(n));
    }
    out_ = out[0];
    const std::size_t at = text.find("VUSKD_LISTEN=tcp+127.0.0.1:") + 27;
    port_ = static_cast<std::uint16_t>(std::stoi(text.substr(at)));
  }
  ~Daemon() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ::close(out_);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  int out_ = -1;
  std::uint16_t port_ = 0;
};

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

struct Work {
  std::vector<std::string> requests;  // STORE, GET, STORE, GET, ...
  std::vector<std::string> stored;    // the Seal each GET must return
};

// The daemon's signature calls for one STORE+GET pair, timed here on one
// core: the STORE request's Seal and the stored Seal verified, the reply
// sealed, the GET request's Seal verified. Microseconds per pair, the
// median of several passes over the prepared requests.
double pair_signature_us(const std::vector<Work>& work, std::string_view signing_key,
                         std::string_view location) {
  std::vector<double> passes;
  for (int pass = 0; pass < 5; ++pass) {
    constexpr std::size_t kSamples = 40;
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < kSamples; ++i) {
      const Work& w = work[i % work.size()];
      const std::size_t at = (i / work.size()) % w.stored.size();
      benchmark::DoNotOptimize(packet::read_packet_view(w.requests[2 * at]));
      auto stored = packet::read_packet_view(w.stored[at]);
      benchmark::DoNotOptimize(stored);
      const std::string hash(stored.value().pkt_hash());
      benchmark::DoNotOptimize(packet::create_seal(signing_key, "repo", kMark + "STORE", location,
                                                   packet::Tai::now().text(), {}, hash + "\n"));
      benchmark::DoNotOptimize(packet::read_packet_view(w.requests[2 * at + 1]));
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    passes.push_back(s * 1e6 / kSamples);
  }
  std::sort(passes.begin(), passes.end());
  return passes[passes.size() / 2];
}

void BM_Vuskd_Load64(benchmark::State& state) {
  const bool sqlite = state.range(0) == 1;
  Daemon daemon(sqlite);
  std::vector<TestClient> clients;
  std::vector<Work> work(kClients);
  std::optional<packet::KeyTexts> ring0;
  for (int c = 0; c < kClients; ++c) {
    clients.push_back(TestClient::tcp(daemon.port()));
    const std::string hello =
        clients.back().roundtrip(packet::create_null_with_headers({{"App", kMark + "HELLO"}}, "").value()).value();
    const std::string sid = header(hello, "Session-ID");
    if (!ring0) ring0 = ring0_login(header(hello, "Seal-By"));
    const std::string location = "localhost/ring0/" + sid;
    for (int i = c; i < kPairs; i += kClients) {
      const std::string tai(packet::Tai::now().text());
      const std::string seal = packet::create_seal(ring0->signing_key, "u", "bench",
                                                   fmt::format("c{}/p{}", c, i), tai, {},
                                                   fmt::format("payload {} {}", c, i))
                                   .value();
      const std::string hash(packet::read_packet_view(seal).value().pkt_hash());
      work[c].requests.push_back(
          packet::create_seal(ring0->signing_key, "repo", kMark + "STORE", location, tai, {}, seal)
              .value());
      work[c].requests.push_back(packet::create_seal(ring0->signing_key, "repo", kMark + "GET",
                                                     location, tai, {}, "////" + hash)
                                     .value());
      work[c].stored.push_back(seal);
    }
  }

  std::atomic<long> lost{0};
  double elapsed = 0;
  const double cpu_before = vusk::bench::process_cpu_seconds(daemon.pid());
  for (auto _ : state) {
    const auto began = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < kClients; ++c) {
      threads.emplace_back([&, c] {
        for (std::size_t i = 0; i < work[c].requests.size(); i += 2) {
          const std::string& seal = work[c].stored[i / 2];
          auto stored = clients[c].roundtrip(work[c].requests[i]);
          const std::string hash(packet::read_packet_view(seal).value().pkt_hash());
          if (!stored || !data_of(*stored).starts_with(hash)) ++lost;
          auto got = clients[c].roundtrip(work[c].requests[i + 1]);
          if (!got || *got != seal) ++lost;
        }
      });
    }
    for (auto& t : threads) t.join();
    elapsed += std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  }
  const double cpu_s = vusk::bench::process_cpu_seconds(daemon.pid()) - cpu_before;

  // The bound: the same signature work, single-threaded, scaled by cores.
  const std::string sample = work[0].requests[0];
  const auto start = std::chrono::steady_clock::now();
  constexpr int kSamples = 200;
  for (int i = 0; i < kSamples; ++i) benchmark::DoNotOptimize(packet::read_packet_view(sample));
  const auto verified = std::chrono::steady_clock::now();
  for (int i = 0; i < kSamples; ++i) {
    benchmark::DoNotOptimize(packet::create_seal(ring0->signing_key, "repo", kMark + "STORE",
                                                 "localhost/x", packet::Tai::now().text(), {},
                                                 "reply"));
  }
  const auto signed_at = std::chrono::steady_clock::now();
  const double verify_s = std::chrono::duration<double>(verified - start).count() / kSamples;
  const double sign_s = std::chrono::duration<double>(signed_at - verified).count() / kSamples;
  const double cores = std::max(1u, std::thread::hardware_concurrency());
  const double work_s = kPairs * (3 * verify_s + sign_s);  // 3 verifies, 1 sign per pair
  const double bound_rps = cores * 2 * kPairs / work_s;
  const double rps = 2.0 * kPairs * static_cast<double>(state.iterations()) / elapsed;
  state.counters["requests_per_s"] = rps;
  state.counters["bound_per_s"] = bound_rps;
  state.counters["ratio"] = rps / bound_rps;
  state.counters["lost"] = static_cast<double>(lost.load());
  const double pairs = static_cast<double>(kPairs) * static_cast<double>(state.iterations());
  const double sig_us = pair_signature_us(work, ring0->signing_key, "localhost/ring0/x");
  state.counters["daemon_cpu_us_per_pair"] = cpu_s * 1e6 / pairs;
  state.counters["sig_us_per_pair"] = sig_us;
  state.counters["cpu_ratio"] = cpu_s * 1e6 / pairs / sig_us;
  // Requests per second of the timed loop, read beside the probes.
  state.SetItemsProcessed(2 * kPairs * static_cast<std::int64_t>(state.iterations()));
  state.SetLabel(sqlite ? "sqlite" : "filesystem");
}
BENCHMARK(BM_Vuskd_Load64)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
