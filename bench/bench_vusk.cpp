// The blocking client and the `vusk` program against a real vuskd on
// loopback: a STORE and GET round trip beside the signature work it needs,
// and `vusk get` of a small packet at a plain coordinate and through a
// {via:repo} hint (which skips the route walk).
//
// Ratios: BM_Vusk_StoreGetRoundTrip / BM_Vusk_Anchor_CryptoPlusFlush (the
// signatures plus the one flush a durable store needs; goal <= 1.5); BM_Vusk_CliGet/plain against BM_Vusk_CliGet/via_repo gives the
// cost of the route walk; BM_Vusk_CliData100MiB / BM_Vusk_Anchor_B3sum100MiB
// (goal <= 2.5), with `cat` of the same file beside them and each program's
// peak resident memory and CPU time in the peak_rss_MiB and cpu_ms counters; BM_Vusk_CliChunk100MiB
// against the same b3sum for `vusk chunk`.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "scratch_dir.hpp"
#include "daemon_cpu.hpp"
#include "vusk/client/calls.hpp"
#include "vusk/client/client.hpp"
#include "vusk/client/signer.hpp"
#include "vusk/packet/build.hpp"
#include "vusk/packet/keys.hpp"
#include "vusk/packet/read.hpp"
#include "vusk/packet/tai.hpp"
#include "vusk/segment/chunk_build.hpp"

namespace {

using namespace vusk;

// A vuskd on a fresh directory with one TCP listener, for the whole run.
class BenchDaemon {
 public:
  BenchDaemon() {
    dir_ = bench::make_scratch_dir("vusk-bench");
    int out[2];
    if (::pipe(out) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 2);
      const std::string repo = dir_ + "/repo";
      ::execl(VUSKD_BINARY, "vuskd", "--path", repo.c_str(), "--bind", "tcp+127.0.0.1:0",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    char buffer[512];
    while (text.find("VUSKD_LISTEN=") == std::string::npos || !text.ends_with("\n")) {
      const ssize_t n = ::read(out[0], buffer, sizeof buffer);
      if (n <= 0) std::abort();
      text.append(buffer, static_cast<std::size_t>(n));
    }
    out_ = out[0];
    const auto at = text.find("VUSKD_LISTEN=") + 13;
    endpoint_ = text.substr(at, text.find('\n', at) - at);
  }
  ~BenchDaemon() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    ::close(out_);
    std::filesystem::remove_all(dir_);
  }
  const std::string& endpoint() const { return endpoint_; }
  pid_t pid() const { return pid_; }

 private:
  std::string dir_;
  std::string endpoint_;
  pid_t pid_ = -1;
  int out_ = -1;
};

BenchDaemon& daemon() {
  static BenchDaemon d;
  return d;
}

client::Client ring0_client() {
  auto target = client::parse_via(daemon().endpoint()).value();
  auto signer = client::Signer::parse("ring1:ring0|quaz").value();
  auto connected = client::connect(target, std::move(signer));
  if (!connected) std::abort();
  if (!connected->hello()) std::abort();
  return std::move(connected).value();
}

// The daemon's signature calls for one STORE+GET pair, timed here: the
// STORE request's Seal and the stored Seal verified, the reply sealed, the
// GET request's Seal verified. Microseconds per pair, median of 5 passes.
double pair_signature_us() {
  const auto keys = packet::generate_signing_verifying_pair();
  const std::string mark = "\xF0\x9F\x96\xA7";
  const std::string location = "localhost/ring0/x";
  std::vector<double> passes;
  for (int pass = 0; pass < 5; ++pass) {
    constexpr int kSamples = 40;
    std::vector<std::string> stores, gets, sealed;
    for (int i = 0; i < kSamples; ++i) {
      const std::string tai(packet::Tai::now().text());
      sealed.push_back(
          packet::create_seal(keys.signing_key, "bench", "rt", "x", tai, {}, "payload").value());
      const std::string hash(packet::read_packet_view(sealed.back()).value().pkt_hash());
      stores.push_back(packet::create_seal(keys.signing_key, "repo", mark + "STORE", location, tai,
                                           {}, sealed.back())
                           .value());
      gets.push_back(packet::create_seal(keys.signing_key, "repo", mark + "GET", location, tai, {},
                                         "////" + hash)
                         .value());
    }
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kSamples; ++i) {
      benchmark::DoNotOptimize(packet::read_packet_view(stores[i]));
      auto stored = packet::read_packet_view(sealed[i]);
      benchmark::DoNotOptimize(stored);
      const std::string hash(stored.value().pkt_hash());
      benchmark::DoNotOptimize(packet::create_seal(keys.signing_key, "repo", mark + "STORE",
                                                   location, packet::Tai::now().text(), {},
                                                   hash + "\n"));
      benchmark::DoNotOptimize(packet::read_packet_view(gets[i]));
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    passes.push_back(s * 1e6 / kSamples);
  }
  std::sort(passes.begin(), passes.end());
  return passes[passes.size() / 2];
}

// One small Seal stored and read back per iteration (new TAI each time).
// Counters: the daemon's CPU per pair (`daemon_cpu_us_per_pair`, from
// /proc), its signature calls for one pair timed here (`sig_us_per_pair`)
// and the one over the other (`cpu_ratio`).
void BM_Vusk_StoreGetRoundTrip(benchmark::State& state) {
  client::Client c = ring0_client();
  const auto keys = packet::generate_signing_verifying_pair();
  const double cpu_before = vusk::bench::process_cpu_seconds(daemon().pid());
  for (auto _ : state) {
    state.PauseTiming();
    const std::string sealed = packet::create_seal(keys.signing_key, "bench", "rt", "x",
                                                   packet::Tai::now().text(), {}, "payload").value();
    const std::string hash(packet::read_packet_view(sealed).value().pkt_hash());
    state.ResumeTiming();
    auto stored = client::store(c, sealed);
    if (!stored) state.SkipWithError(stored.error().to_string().c_str());
    auto got = client::get(c, "////" + hash);
    if (!got) state.SkipWithError(got.error().to_string().c_str());
    benchmark::DoNotOptimize(got);
  }
  const double cpu_us = (vusk::bench::process_cpu_seconds(daemon().pid()) - cpu_before) * 1e6 /
                        static_cast<double>(std::max<benchmark::IterationCount>(1, state.iterations()));
  const double sig_us = pair_signature_us();
  state.counters["daemon_cpu_us_per_pair"] = cpu_us;
  state.counters["sig_us_per_pair"] = sig_us;
  state.counters["cpu_ratio"] = cpu_us / sig_us;
}
BENCHMARK(BM_Vusk_StoreGetRoundTrip)->Unit(benchmark::kMicrosecond);

// The signatures of that round trip: the client seals two requests, the
// daemon checks both and seals the STORE reply, the client checks it.
void BM_Vusk_Anchor_CryptoBound(benchmark::State& state) {
  const auto keys = packet::generate_signing_verifying_pair();
  const std::string tai(packet::Tai::now().text());
  for (auto _ : state) {
    for (int i = 0; i < 3; ++i) {
      auto seal = packet::create_seal(keys.signing_key, "repo", "x", "y", tai, {}, "//bench/rt/x");
      auto checked = packet::read_packet_view(*seal);
      benchmark::DoNotOptimize(checked);
    }
  }
}
BENCHMARK(BM_Vusk_Anchor_CryptoBound)->Unit(benchmark::kMicrosecond);

// The same signatures plus what a durable store must do for the STORE: one
// 1 KiB file written, fsynced and renamed into place, in the directory the
// daemon's repository lives in ($VUSK_BENCH_DIR or /tmp).
void BM_Vusk_Anchor_CryptoPlusFlush(benchmark::State& state) {
  const auto keys = packet::generate_signing_verifying_pair();
  const std::string tai(packet::Tai::now().text());
  const std::string dir = bench::make_scratch_dir("vusk-flush");
  const std::string data(1024, 'f');
  const std::string tmp = dir + "/object.tmp";
  const std::string target = dir + "/object";
  for (auto _ : state) {
    for (int i = 0; i < 3; ++i) {
      auto seal = packet::create_seal(keys.signing_key, "repo", "x", "y", tai, {}, "//bench/rt/x");
      auto checked = packet::read_packet_view(*seal);
      benchmark::DoNotOptimize(checked);
    }
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size()) ||
        ::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(tmp.c_str(), target.c_str()) != 0) {
      state.SkipWithError("write, fsync or rename failed");
      break;
    }
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Vusk_Anchor_CryptoPlusFlush)->Unit(benchmark::kMicrosecond);

// `vusk get` as a user runs it, waited for.
void run_vusk_get(benchmark::State& state, const std::string& target) {
  const std::string home = "VUSK_HOME=" + daemon().endpoint();
  const std::string root = "_VUSK_ROUTE_ROOT_SERVER=udp+127.0.0.1:9";
  for (auto _ : state) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 1);
      ::dup2(null, 2);
      char* env[] = {const_cast<char*>(home.c_str()), const_cast<char*>(root.c_str()), nullptr};
      ::execle(VUSK_BINARY, "vusk", "get", target.c_str(), static_cast<char*>(nullptr), env);
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("vusk get failed");
  }
}

void BM_Vusk_CliGet(benchmark::State& state) {
  static const bool stored = [] {
    client::Client c = ring0_client();
    const std::string blob = packet::create_blob("small").value();
    (void)client::store(c, blob);
    auto args = client::build_add_args("Group: u\nApp: bench\nLocation: small\n", "small");
    return client::send_command(c, client::kAddWord, args).has_value();
  }();
  if (!stored) state.SkipWithError("setup failed");
  run_vusk_get(state, state.range(0) == 0 ? "//u/bench/small" : "//u/bench/small{via:repo}");
}
BENCHMARK(BM_Vusk_CliGet)->Arg(0)->Arg(1)->ArgNames({"via_repo"})->Unit(benchmark::kMillisecond)->Iterations(50);

// 100 MiB in 1 MiB chunks under one flat manifest at //u/bench/big, and
// the same bytes in a file for the reference programs.
constexpr std::size_t kBigSize = std::size_t{100} << 20;

const std::string& big_file() {
  static const std::string path = [] {
    std::string content(kBigSize, '\0');
    std::uint64_t x = 0x9E3779B97F4A7C15u;
    for (std::size_t i = 0; i < content.size(); i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(content.data() + i, &x, 8);
    }
    client::Client c = ring0_client();
    auto chunks = segment::build_flat_chunk_packets("u", "bench", "big", content, std::size_t{1} << 20);
    if (!chunks) std::abort();
    for (const auto& chunk : *chunks) {
      if (!client::store(c, chunk.packet)) std::abort();
    }
    auto headers = segment::build_flat_manifest_headers(*chunks, content.size(), {});
    if (!headers) std::abort();
    std::string head = "Group: u\nApp: bench\nLocation: big\n";
    for (const auto& h : *headers) head += h.name + ": " + h.value + "\n";
    if (!client::send_command(c, client::kAddWord, client::build_add_args(head, ""))) std::abort();
    const std::string file = "/tmp/vusk-bench-big-" + std::to_string(::getpid());
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
      std::abort();
    }
    ::close(fd);
    // The name in a plain array: the path string itself is destroyed
    // before a handler registered during its construction runs.
    static char remove_at_exit[64];
    std::snprintf(remove_at_exit, sizeof remove_at_exit, "%s", file.c_str());
    std::atexit([] { ::unlink(remove_at_exit); });
    return file;
  }();
  return path;
}

// Runs `argv` with stdout to /dev/null once per iteration; the largest
// peak resident memory seen goes into peak_rss_MiB, and the program's CPU
// time (user and system, all its threads) per run into cpu_ms: on a
// loaded machine that moves far less than the wall time.
void run_program(benchmark::State& state, std::vector<std::string> argv, std::vector<std::string> env) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  long peak_kib = 0;
  double cpu_s = 0;
  for (auto _ : state) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execve(args[0], args.data(), envp.data());
      ::_exit(127);
    }
    int status = 0;
    struct rusage usage {};
    ::wait4(pid, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("program failed");
    peak_kib = std::max(peak_kib, usage.ru_maxrss);
    cpu_s += static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
             static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
  }
  state.counters["peak_rss_MiB"] = static_cast<double>(peak_kib) / 1024.0;
  state.counters["cpu_ms"] =
      cpu_s * 1e3 / static_cast<double>(std::max<benchmark::IterationCount>(1, state.iterations()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBigSize));
}

void BM_Vusk_CliData100MiB(benchmark::State& state) {
  (void)big_file();
  run_program(state, {VUSK_BINARY, "data", "//u/bench/big"},
              {"VUSK_HOME=" + daemon().endpoint(), "_VUSK_ROUTE_ROOT_SERVER=udp+127.0.0.1:9"});
}
BENCHMARK(BM_Vusk_CliData100MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// `vusk chunk` of the same file in 1 MiB chunks, as ring0 (its key
// derivation included); each iteration stores the same chunks again.
void BM_Vusk_CliChunk100MiB(benchmark::State& state) {
  run_program(state, {VUSK_BINARY, "chunk", "--chunk-size", "1048576", big_file(), "//u/bench/chunked"},
              {"VUSK_HOME=" + daemon().endpoint(), "_VUSK_ROUTE_ROOT_SERVER=udp+127.0.0.1:9",
               "VUSK_SIGNER=ring1:ring0|quaz"});
}
BENCHMARK(BM_Vusk_CliChunk100MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_Vusk_Anchor_B3sum100MiB(benchmark::State& state) {
  run_program(state, {"/usr/bin/b3sum", "--num-threads", "1", "--no-mmap", big_file()}, {});
}
BENCHMARK(BM_Vusk_Anchor_B3sum100MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_Vusk_Anchor_Cat100MiB(benchmark::State& state) {
  run_program(state, {"/bin/cat", big_file()}, {});
}
BENCHMARK(BM_Vusk_Anchor_Cat100MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
