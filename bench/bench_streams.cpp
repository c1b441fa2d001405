// Live streams, EXCHANGE and WATCH against real vuskd processes on
// loopback, each beside a reference in the same binary:
//
//   BM_Streams_PubSub / BM_Streams_TcpCopy      256 MiB published and
//       received through the daemon's relay (8 KiB writes, segments signed
//       and stored) against a plain TCP loopback copy of the same bytes
//       (goal >= 0.5x).
//   BM_Streams_VuskExchange / BM_Streams_StoreLoop   1,000 small packets
//       moved by `vusk exchange` from one daemon to another (the whole
//       program run) against a Client::store loop of the same packets.
//   BM_Streams_WatchDelay   median time from a STORE being sent to its
//       WATCH line arriving (counter "median_us"), and from the STORE
//       reply to the line ("after_reply_us"; negative when the line comes
//       first).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vusk/client/calls.hpp"
#include "vusk/client/client.hpp"
#include "vusk/client/stream_session.hpp"
#include "vusk/client/watch_stream.hpp"
#include "vusk/packet/build.hpp"
#include "vusk/packet/keys.hpp"
#include "vusk/packet/read.hpp"
#include "vusk/packet/tai.hpp"
#include "vusk/packet/thin.hpp"
#include "vusk/testsupport/daemon.hpp"
#include "vusk/testsupport/spawn.hpp"
#include "vusk/testsupport/temp_dir.hpp"

namespace {

using namespace vusk;
using Clock = std::chrono::steady_clock;

// 256 MiB in 8 KiB writes, so 32,768 writes per stream.
constexpr std::size_t kStreamBytes = 256u << 20;
constexpr std::size_t kChunk = 8192;
// Must match the "Complete: sent 1000," text the exchange benchmark checks for.
constexpr int kPackets = 1000;
// Signer text that Signer::parse reads for every client connection.
const std::string kRing0 = "ring1:ring0|quaz";

// VUSKD_BINARY comes from the build; each Daemon built with these options is its own process.
testsupport::DaemonOptions daemon_options() {
  testsupport::DaemonOptions o;
  o.program = VUSKD_BINARY;
  return o;
}

// Opens a new connection and says hello, aborting on failure. Callers pass the result by value
// into stream_sub, stream_pub and watch, so each stream gets its own connection.
client::Client ring0_client(const testsupport::Daemon& d) {
  auto c = client::connect(client::parse_via(d.endpoint("tcp")).value(),
                           client::Signer::parse(kRing0).value());
  if (!c || !c->hello()) std::abort();
  return std::move(c).value();
}

// Byte i is (i*131) >> 3, truncated: i = 8 gives 131.
std::string payload() {
  std::string data(kChunk, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 >> 3);
  return data;
}

void BM_Streams_PubSub(benchmark::State& state) {
  testsupport::Daemon d(daemon_options());
  const std::string key = packet::generate_signing_verifying_pair().signing_key;
  const std::string chunk = payload();
  int round = 0;
  for (auto _ : state) {
    // Each iteration uses a new location, s0 then s1, so no stream is shared between iterations.
    const std::string at = "//u/bench/s" + std::to_string(round++);
    auto reader = client::stream_sub(ring0_client(d), at);
    if (!reader) std::abort();
    std::size_t got = 0;
    std::string failure;
    // Reads until end of stream (0) or an error, whose text is kept. got and failure are read only
    // after join().
    std::thread sub([&] {
      std::vector<std::uint8_t> buf(kChunk);
      for (;;) {
        auto n = reader->read(buf);
        if (!n) failure = n.error().to_string();
        if (!n || *n == 0) return;
        got += *n;
      }
    });
    // The sleep and the publisher's connect happen before start, so they are not timed.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // subscribed first
    client::Client pub_client = ring0_client(d);
    const auto start = Clock::now();
    auto pub = client::stream_pub(std::move(pub_client), at, client::StreamPubOptions(key));
    if (!pub) std::abort();
    for (std::size_t sent = 0; sent < kStreamBytes; sent += kChunk) {
      if (!pub->write(chunk)) std::abort();
    }
    // Closing the publisher ends the stream, which makes the subscriber's read return 0.
    if (!std::move(*pub).close()) std::abort();
    sub.join();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (got != kStreamBytes) {
      state.SkipWithError(("subscriber got " + std::to_string(got) + " bytes: " + failure).c_str());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kStreamBytes));
}
// Manual time: only the span set per iteration counts, not daemon start or subscription.
BENCHMARK(BM_Streams_PubSub)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

void BM_Streams_TcpCopy(benchmark::State& state) {
  const std::string chunk = payload();
  for (auto _ : state) {
    // Binding port 0 lets the kernel pick a free port, which getsockname then reads back.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener, 1);
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    std::size_t got = 0;
    std::thread reader([&] {
      const int fd = ::accept(listener, nullptr, nullptr);
      char buf[kChunk];
      // Reads until the writer closes, counting every byte.
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got += static_cast<std::size_t>(n);
      ::close(fd);
    });
    const auto start = Clock::now();
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
    for (std::size_t sent = 0; sent < kStreamBytes; sent += kChunk) {
      // Loops over short writes so every chunk is sent whole.
      for (std::size_t done = 0; done < kChunk;) {
        const ssize_t n = ::write(fd, chunk.data() + done, kChunk - done);
        if (n <= 0) std::abort();
        done += static_cast<std::size_t>(n);
      }
    }
    ::close(fd);
    reader.join();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    ::close(listener);
    if (got != kStreamBytes) state.SkipWithError("reader got fewer bytes");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kStreamBytes));
}
BENCHMARK(BM_Streams_TcpCopy)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

// All packets share one TAI but use locations p0 to p999, so each has its own coordinate.
std::vector<std::string> small_packets() {
  std::vector<std::string> out;
  const std::string tai(packet::Tai::now().text());
  for (int i = 0; i < kPackets; ++i) {
    out.push_back(packet::create_plex("u", "bench", fmt::format("p{}", i), tai, {},
                                      fmt::format("small packet {}", i))
                      .value());
  }
  return out;
}

void BM_Streams_VuskExchange(benchmark::State& state) {
  // The home daemon is filled outside the timed loop.
  testsupport::Daemon home(daemon_options());
  const auto packets = small_packets();
  {
    client::Client c = ring0_client(home);
    for (const auto& p : packets) {
      if (!client::store(c, p)) std::abort();
    }
  }
  testsupport::TempDir dir("vusk-bench-exchange");
  const std::string have = dir.path() + "/have";
  {
    // Lists each packet's full index path, with "//" before it, one per line; the file is passed
    // with -H.
    std::ofstream out(have);
    for (const auto& p : packets) {
      out << "//" << packet::fs_full_index_path(packet::read_packet_view(p).value()).value() << "\n";
    }
  }
  for (auto _ : state) {
    // A fresh remote daemon per iteration, so every run sends all 1,000 packets. The daemon is
    // started before start is taken, so its startup is not timed.
    testsupport::Daemon remote(daemon_options());
    testsupport::Spawn spawn;
    spawn.program = VUSK_BINARY;
    spawn.args = {"exchange", "-H", have, remote.endpoint("tcp")};
    // HOME points at the temp directory and VUSK_HOME at the home daemon, so the run uses only
    // these.
    spawn.env = {"PATH=/usr/bin:/bin", "HOME=" + dir.path(), "VUSK_HOME=" + home.endpoint("tcp"),
                 "VUSK_SIGNER=" + kRing0};
    const auto start = Clock::now();
    const testsupport::Ran ran = testsupport::run(spawn);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    // Success needs exit status 0 and the "Complete: sent 1000," text in the output.
    if (ran.status != 0 || ran.out.find("Complete: sent 1000,") == std::string::npos) {
      state.SkipWithError(("exchange failed: " + ran.err).c_str());
    }
  }
  state.SetItemsProcessed(state.iterations() * kPackets);
}
BENCHMARK(BM_Streams_VuskExchange)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_Streams_StoreLoop(benchmark::State& state) {
  const auto packets = small_packets();
  for (auto _ : state) {
    testsupport::Daemon remote(daemon_options());
    // Connects before start, so only the 1,000 stores are timed.
    client::Client c = ring0_client(remote);
    const auto start = Clock::now();
    for (const auto& p : packets) {
      if (!client::store(c, p)) std::abort();
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  state.SetItemsProcessed(state.iterations() * kPackets);
}
BENCHMARK(BM_Streams_StoreLoop)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_Streams_WatchDelay(benchmark::State& state) {
  testsupport::Daemon d(daemon_options());
  constexpr int kChanges = 100;
  std::vector<double> delays;       // from the STORE being sent
  std::vector<double> after_reply;  // from the STORE reply (negative: the line came first)
  for (auto _ : state) {
    auto watch = client::watch(ring0_client(d), "//u/watched/");
    if (!watch) std::abort();
    std::mutex m;
    std::condition_variable seen;
    int lines = 0;
    Clock::time_point last;
    // Records the arrival time of each WATCH line and counts lines under the mutex, waking the
    // storing loop.
    std::thread reader([&] {
      while (auto item = watch->next()) {
        if (!*item) return;
        std::lock_guard lock(m);
        last = Clock::now();
        ++lines;
        seen.notify_one();
      }
    });
    client::Client c = ring0_client(d);
    for (int i = 0; i < kChanges; ++i) {
      // Every change goes to location x with a fresh TAI.
      const std::string p = packet::create_plex("u", "watched", "x", std::string(packet::Tai::now().text()),
                                                {}, std::to_string(i))
                                .value();
      const auto sent = Clock::now();
      if (!client::store(c, p)) std::abort();
      const auto returned = Clock::now();
      std::unique_lock lock(m);
      // Waits for line i before the next store, so last is this store's line. If the line came
      // before store() returned, after_reply is negative.
      seen.wait(lock, [&] { return lines > i; });
      delays.push_back(std::chrono::duration<double, std::micro>(last - sent).count());
      after_reply.push_back(std::chrono::duration<double, std::micro>(last - returned).count());
    }
    // Stopping the daemon ends watch->next(), letting the reader exit. This is kept out of the
    // timing.
    state.PauseTiming();
    d.stop();
    reader.join();
    state.ResumeTiming();
  }
  // Takes the vector by value so sorting leaves the samples intact. With 100 samples it returns
  // index 50, the upper of the two middle values; with none it returns 0.
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  state.counters["median_us"] = median(delays);
  state.counters["after_reply_us"] = median(after_reply);
}
BENCHMARK(BM_Streams_WatchDelay)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
