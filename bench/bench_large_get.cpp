// A GET of a packet of about 32 MiB from the built vuskd, on the filesystem
// (arg 0) and SQLite (arg 1) backends, against what the machine does with
// the same bytes without the daemon: one read of a file that size plus one
// TCP loopback copy of it to a reader thread.
//
//   BM_Vuskd_GetLarge/<backend>   request written, reply read to its last
//                                 byte by a raw reader (no client parsing)
//   BM_Probe_ReadPlusTcp32MiB     read(2) of the file, write(2) to a TCP
//                                 loopback socket, the peer reading it all
//
// Each reports the median request time as "median_ms" (bench/ratios.py
// rows get_fs and get_sqlite), after a few untimed requests. Both read
// into reused buffers on the reader's side, as a client streaming the
// reply out would.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "scratch_dir.hpp"
#include "vusk/client/calls.hpp"
#include "vusk/client/client.hpp"
#include "vusk/client/signer.hpp"
#include "vusk/client/sync_stream.hpp"
#include "vusk/common/wire_words.hpp"
#include "vusk/packet/keys.hpp"
#include "vusk/testsupport/daemon.hpp"
#include "vusk/testsupport/spawn.hpp"
#include "vusk/testsupport/temp_dir.hpp"

namespace {

using namespace vusk;

// The largest data a stored packet can have here: 32 MiB less room for the
// STORE request's own headers around it.
constexpr std::size_t kLarge = (32u << 20) - (64u << 10);
constexpr int kWarmUp = 2;
const std::string kUrc = "//u/b/large.bin";

std::string pattern_bytes(std::size_t size) {
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 131 + (i >> 12));
  return data;
}

struct Stored {
  testsupport::TempDir config{"large-get-bench"};
  std::unique_ptr<testsupport::Daemon> daemon;
  std::size_t reply_size = 0;

  explicit Stored(bool sqlite) {
    testsupport::DaemonOptions o;
    o.program = VUSKD_BINARY;
    o.env = {sqlite ? "VUSKD_BACKEND=sqlite" : "VUSKD_BACKEND=filesystem", "SPDLOG_LEVEL=warn"};
    daemon = std::make_unique<testsupport::Daemon>(o);
    const std::string root = packet::generate_signing_verifying_pair().verification_key;
    testsupport::Spawn s;
    s.env = {"PATH=/usr/bin:/bin", "HOME=" + config.path(), "VUSK_CONFIG=" + config.path(),
             "VUSK_HOME=" + daemon->endpoint("tcp"),
             "VUSK_SIGNER=ring1:ring0|" + std::string(testsupport::Daemon::kRing0Token),
             "_VUSK_ROUTE_ROOT_SERVER=" + daemon->endpoint("tcp"),
             "_VUSK_ROUTE_ROOT_PUBKEY=" + root};
    s.program = PKTMAKE_BINARY;
    s.args = {"plex", kUrc};
    s.input = pattern_bytes(kLarge);
    const testsupport::Ran made = testsupport::run(s);
    s.program = VUSK_BINARY;
    s.args = {"store"};
    s.input = made.out;
    if (made.status != 0 || testsupport::run(s).status != 0) std::abort();
  }
};

Stored& stored(bool sqlite) {
  static Stored fs(false);
  if (!sqlite) return fs;
  static Stored sq(true);
  return sq;
}

// Reads exactly `n` bytes into `buffer` (reused, at least 64 KiB).
bool read_exactly(client::SyncStream& stream, std::vector<std::uint8_t>& buffer, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const std::size_t want = std::min(buffer.size(), n - got);
    auto r = stream.read(std::span<std::uint8_t>(buffer.data(), want));
    if (!r || *r == 0) return false;
    got += *r;
  }
  return true;
}

template <typename Request>
void timed_requests(benchmark::State& state, Request&& request) {
  for (int i = 0; i < kWarmUp; ++i) request();
  std::vector<double> times;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    request();
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(took);
    times.push_back(took);
  }
  if (times.empty()) return;
  std::nth_element(times.begin(), times.begin() + static_cast<std::ptrdiff_t>(times.size() / 2),
                   times.end());
  state.counters["median_ms"] = times[times.size() / 2] * 1e3;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLarge));
}

void BM_Vuskd_GetLarge(benchmark::State& state) {
  const bool sqlite = state.range(0) == 1;
  Stored& s = stored(sqlite);
  auto fd = client::tcp_connect("127.0.0.1", s.daemon->port("tcp"));
  if (!fd) std::abort();
  client::Client c(client::Signer::anyone(), std::nullopt, client::SyncStream::tcp(std::move(*fd)));
  if (!c.hello()) std::abort();
  // The reply's size, from one whole GET through the client.
  {
    auto got = client::get(c, kUrc);
    if (!got || got->data().size() != kLarge) std::abort();
    s.reply_size = got->bytes().size();
  }
  std::vector<std::uint8_t> buffer(1 << 20);
  // Every request signed before any is timed.
  std::vector<std::string> requests;
  for (std::int64_t i = 0; i < kWarmUp + state.max_iterations; ++i) {
    auto built = c.build_request_bytes(wire::command::kGet, kUrc);
    if (!built) std::abort();
    requests.push_back(std::move(*built));
  }
  std::size_t next = 0;
  timed_requests(state, [&] {
    if (next >= requests.size() || !c.stream.write_all(requests[next++]) || !c.stream.flush() ||
        !read_exactly(c.stream, buffer, s.reply_size)) {
      state.SkipWithError("get failed");
    }
  });
  state.SetLabel(sqlite ? "sqlite" : "filesystem");
}
BENCHMARK(BM_Vuskd_GetLarge)->Arg(0)->Arg(1)->Iterations(30)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_Probe_ReadPlusTcp32MiB(benchmark::State& state) {
  const std::string dir = bench::scratch_base() + "/vusk-probe-read-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/data";
  {
    const std::string data = pattern_bytes(kLarge);
    const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0 || ::write(out, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
      std::abort();
    }
    ::close(out);
  }
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::abort();
  }
  const int sender = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(sender, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  const int one = 1;
  ::setsockopt(sender, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const int receiver = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (receiver < 0) std::abort();
  // The sender's memory is a daemon's reused buffer; the receiver's a client's.
  std::vector<char> file_buffer(kLarge);
  std::vector<char> in(1 << 20);
  auto request = [&] {
    std::thread reader([&] {
      std::size_t got = 0;
      while (got < kLarge) {
        const ssize_t n = ::read(receiver, in.data(), std::min(in.size(), kLarge - got));
        if (n <= 0) std::abort();
        got += static_cast<std::size_t>(n);
      }
    });
    const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::size_t have = 0;
    while (have < kLarge) {
      const ssize_t n = ::read(file, file_buffer.data() + have, kLarge - have);
      if (n <= 0) std::abort();
      have += static_cast<std::size_t>(n);
    }
    ::close(file);
    std::size_t sent = 0;
    while (sent < kLarge) {
      const ssize_t n = ::write(sender, file_buffer.data() + sent, kLarge - sent);
      if (n <= 0) std::abort();
      sent += static_cast<std::size_t>(n);
    }
    reader.join();
  };
  timed_requests(state, request);
  ::close(sender);
  ::close(receiver);
  ::close(listener);
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}
BENCHMARK(BM_Probe_ReadPlusTcp32MiB)->Iterations(30)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace
