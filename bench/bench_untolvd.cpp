// untolvd in front of a real vuskd: a page fetched through the proxy (a new
// HTTP connection each time, as curl makes) against the same GET by the
// blocking client (connect, HELLO, GET, close), for a 1 KiB and a 32 MiB
// page. Ratio: BM_Untolvd_Page / BM_Untolvd_ClientGet per size (goals
// <= 1.5 and <= 1.3), each after a few untimed requests, with the median
// request time beside the mean. The proxy's peak and current RSS after the timed
// requests are reported as counters (KiB), with its RSS before them.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "proxy_process.hpp"
#include "vusk/client/calls.hpp"
#include "vusk/client/client.hpp"
#include "vusk/client/signer.hpp"
#include "vusk/client/sync_stream.hpp"
#include "vusk/packet/keys.hpp"
#include "vusk/testsupport/daemon.hpp"
#include "vusk/testsupport/spawn.hpp"
#include "vusk/testsupport/temp_dir.hpp"

namespace {

using namespace vusk;

// The largest data a stored page can have here: 32 MiB less room for the
// STORE request's own headers around it.
constexpr std::size_t kLarge = (32u << 20) - (64u << 10);

struct Setup {
  testsupport::TempDir config{"untolvd-bench"};
  std::unique_ptr<testsupport::Daemon> daemon;
  std::unique_ptr<untolvd::test::Proxy> proxy;
  std::uint16_t daemon_port = 0;

  Setup() {
    testsupport::DaemonOptions o;
    o.program = VUSKD_BINARY;
    daemon = std::make_unique<testsupport::Daemon>(o);
    daemon_port = daemon->port("tcp");
    put("//u/b/small.txt", std::string(1024, 's'));
    put("//u/b/large.bin", std::string(kLarge, 'l'));
    proxy = std::make_unique<untolvd::test::Proxy>(
        UNTOLVD_BINARY,
        std::vector<std::string>{"--bind", "127.0.0.1:0", "--home", "127.0.0.1:" + std::to_string(daemon_port)});
    if (proxy->port() == 0) std::abort();
  }

  // pktmake plex, then vusk store as ring0.
  void put(const std::string& urc, std::string body) {
    const std::string root = packet::generate_signing_verifying_pair().verification_key;
    testsupport::Spawn s;
    s.env = {"PATH=/usr/bin:/bin", "HOME=" + config.path(), "VUSK_CONFIG=" + config.path(),
             "VUSK_HOME=" + daemon->endpoint("tcp"),
             "VUSK_SIGNER=ring1:ring0|" + std::string(testsupport::Daemon::kRing0Token),
             "_VUSK_ROUTE_ROOT_SERVER=" + daemon->endpoint("tcp"), "_VUSK_ROUTE_ROOT_PUBKEY=" + root};
    s.program = PKTMAKE_BINARY;
    s.args = {"plex", urc};
    s.input = std::move(body);
    const testsupport::Ran made = testsupport::run(s);
    s.program = VUSK_BINARY;
    s.args = {"store"};
    s.input = made.out;
    if (made.status != 0 || testsupport::run(s).status != 0) std::abort();
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

// "VmHWM" or "VmRSS" of a process, in KiB.
double status_kib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1));
  }
  return 0;
}

// One HTTP request on a new connection; the bytes until the proxy closes.
std::size_t http_get(std::uint16_t port, const std::string& path) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  const std::string head = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  if (::write(fd, head.data(), head.size()) != static_cast<ssize_t>(head.size())) std::abort();
  std::vector<char> buffer(1 << 16);
  std::size_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return total;
}

const std::map<std::int64_t, std::string> kPaths = {{0, "//u/b/small.txt"}, {1, "//u/b/large.bin"}};

// Requests made before the timed ones, so that neither case pays for what
// only the first requests pay (the daemon's reads of the stored file,
// first-touch of each process's buffers) and the two compare alike.
constexpr int kWarmUp = 3;

// Each request's own time, and the median of them as the counter
// "median_ms": one slow request (another process's burst on this shared
// machine) moves the mean of 100 but not the median.
template <typename Request>
void timed_requests(benchmark::State& state, Request&& request) {
  for (int i = 0; i < kWarmUp; ++i) request();
  std::vector<double> times;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    request();
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(took);
    times.push_back(took);
  }
  if (times.empty()) return;
  std::nth_element(times.begin(), times.begin() + static_cast<std::ptrdiff_t>(times.size() / 2), times.end());
  state.counters["median_ms"] = times[times.size() / 2] * 1e3;
}

void BM_Untolvd_Page(benchmark::State& state) {
  Setup& s = setup();
  const std::string path = "/-" + kPaths.at(state.range(0));
  const double before = status_kib(s.proxy->pid(), "VmRSS");
  timed_requests(state, [&] {
    if (http_get(s.proxy->port(), path) < 1024) state.SkipWithError("short answer");
  });
  state.counters["rss_before_kib"] = before;
  state.counters["rss_after_kib"] = status_kib(s.proxy->pid(), "VmRSS");
  state.counters["rss_peak_kib"] = status_kib(s.proxy->pid(), "VmHWM");
  state.SetLabel(state.range(0) == 0 ? "1 KiB" : "32 MiB");
}
BENCHMARK(BM_Untolvd_Page)->Arg(0)->Iterations(1000)->Unit(benchmark::kMicrosecond)->UseManualTime();
BENCHMARK(BM_Untolvd_Page)->Arg(1)->Iterations(100)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_Untolvd_ClientGet(benchmark::State& state) {
  Setup& s = setup();
  const std::string urc = kPaths.at(state.range(0));
  timed_requests(state, [&] {
    auto fd = client::tcp_connect("127.0.0.1", s.daemon_port);
    if (!fd) std::abort();
    client::Client c(client::Signer::anyone(), std::nullopt, client::SyncStream::tcp(std::move(*fd)));
    if (!c.hello()) std::abort();
    auto got = client::get(c, urc);
    if (!got || got->data().size() < 1024) state.SkipWithError("get failed");
    benchmark::DoNotOptimize(got);
  });
  state.SetLabel(state.range(0) == 0 ? "1 KiB" : "32 MiB");
}
BENCHMARK(BM_Untolvd_ClientGet)->Arg(0)->Iterations(1000)->Unit(benchmark::kMicrosecond)->UseManualTime();
BENCHMARK(BM_Untolvd_ClientGet)->Arg(1)->Iterations(100)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace
