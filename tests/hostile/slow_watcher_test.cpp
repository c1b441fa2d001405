// A WATCH client that reads 1 KiB every 200 ms while thousands of packets
// are stored: the daemon drops it once its queue passes the bound, a second
// watcher sees every line meanwhile, and memory stays flat.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "process_watch.hpp"
#include "ring0_login.hpp"
#include "session_requests.hpp"
#include "vusk/packet/read.hpp"
#include "vusk/testsupport/daemon.hpp"
#include "vusk/testsupport/loopback.hpp"
#include "vusk/vuskd/repository/bootstrap.hpp"
#include "vusk/vuskd/request/framing.hpp"

namespace vusk::hostile {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vuskd::testing::ring0_login;
using vuskd::testing::TestSigner;

// The daemon's subscriber queue bound for this probe, small enough that a
// few thousand watch lines pass it.
constexpr std::size_t kQueueBound = 256 * 1024;
// Lines of about 1.1 KB (the longest location there is): the kernel's
// buffers of a loopback connection take up to about 4 MB before the
// daemon's queue holds anything, so this many lines (about 5 MB) go past
// both.
constexpr int kPackets = 4500;
// The daemon starts at about 130 MiB under the sanitizers and its
// in-memory store grows by about 250 MiB for these packets with no slow
// watcher at all (measured); a held copy of every line per store would
// pass the bound.
constexpr std::uint64_t kRssBoundKib = 512 * 1024;
// How long the fast watcher may wait for a line once its store is
// answered: generous for a loaded machine, well short of the seconds a
// write to a stalled reader may take.
constexpr auto kLineWait = 3s;

// A blocking TCP client on 127.0.0.1 whose every wait has a deadline.
class Client {
 public:
  explicit Client(std::uint16_t port, int receive_buffer = 0)
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    // Set before connecting, so the advertised window stays this small.
    if (receive_buffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    sockaddr_in addr = testsupport::loopback_address(port);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // At most `n` bytes, waiting at most until `deadline` for the first.
  // Empty at end of stream or when the deadline passed; `eof` tells which.
  std::string read_some(std::size_t n, Clock::time_point deadline, bool* eof = nullptr) {
    if (!pending_.empty()) {
      std::string out = pending_.substr(0, n);
      pending_.erase(0, out.size());
      return out;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
    std::string out(n, '\0');
    const ssize_t got = ::recv(fd_, out.data(), n, 0);
    if (got <= 0) {
      if (eof) *eof = true;
      return {};
    }
    out.resize(static_cast<std::size_t>(got));
    return out;
  }

  // Exactly `n` bytes, or fewer when the stream ended or the deadline passed.
  std::string read_exactly(std::size_t n, Clock::time_point deadline) {
    std::string out;
    bool eof = false;
    while (out.size() < n && !eof && Clock::now() < deadline) {
      out += read_some(n - out.size(), deadline, &eof);
    }
    return out;
  }

  // One whole reply packet; empty when none came in time.
  std::string read_reply(Clock::time_point deadline) {
    vuskd::request::RequestFramer framer;
    bool eof = false;
    while (!eof && Clock::now() < deadline) {
      std::string got = read_some(65536, deadline, &eof);
      const std::size_t taken = framer.feed(got);
      if (framer.done()) {
        pending_ = got.substr(taken);
        return framer.take();
      }
      if (framer.failed()) return {};
    }
    return {};
  }

 private:
  int fd_;
  bool connected_ = false;
  std::string pending_;
};

struct Greeted {
  std::string sid;
  std::string repo_key;
};

Greeted greet(Client& client) {
  client.send(vuskd::testing::hello_request());
  const std::string hello = client.read_reply(Clock::now() + 10s);
  return {vuskd::testing::reply_header(hello, "Session-ID"),
          vuskd::testing::reply_header(hello, "Seal-By")};
}

std::string ring0_request(const TestSigner& ring0, std::string_view app, std::string_view data,
                          const std::string& sid) {
  return vuskd::testing::seal_request(
      {std::string(app), std::string(data), "localhost/ring0/" + sid, "repo", std::nullopt, ring0});
}

const char* getenv_or(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// A location of 1014 bytes, the most there is: seven segments of 128
// bytes, then one of 111 ending in `tail`.
std::string long_location(int tail) {
  std::string location;
  for (int i = 0; i < 7; ++i) location += std::string(128, static_cast<char>('a' + i)) + "/";
  return location + fmt::format("{:0111}", tail);
}

const std::string kOpening = "\xE2\x8B\xAF\xF0\x9F\x96\xA7: B\n";

TEST(HostileSlowWatcher, IsDroppedPastItsBoundWhileAFastWatcherSeesEveryLine) {
  testsupport::Daemon daemon(
      {VUSKD_BINARY,
       {"tcp+127.0.0.1:0"},
       {},
       {"VUSKD_BACKEND=memory", fmt::format("_VUSKD_SUBSCRIBER_QUEUE_LIMIT={}", kQueueBound),
        // Freed memory goes back at once, so resident size means what it says.
        "ASAN_OPTIONS=quarantine_size_mb=0:" + std::string(getenv_or("ASAN_OPTIONS"))}});
  const std::uint16_t port = daemon.port("tcp");
  ASSERT_NE(port, 0) << daemon.output();
  const std::uint64_t rss_start = rss_kib(daemon.pid());

  Client writer(port);
  const Greeted w = greet(writer);
  ASSERT_FALSE(w.sid.empty()) << daemon.output();
  const TestSigner ring0 = ring0_login(w.repo_key, testsupport::Daemon::kRing0Token);

  Client fast(port);
  const Greeted f = greet(fast);
  fast.send(ring0_request(ring0, "WATCH", "//g/", f.sid));
  ASSERT_EQ(fast.read_exactly(kOpening.size(), Clock::now() + 10s), kOpening);

  Client slow(port, 4096);
  ASSERT_TRUE(slow.connected());
  const Greeted s = greet(slow);
  slow.send(ring0_request(ring0, "WATCH", "//g/", s.sid));
  ASSERT_EQ(slow.read_exactly(kOpening.size(), Clock::now() + 10s), kOpening);

  // The slow watcher: 1 KiB every 200 ms for as long as the stores take
  // (a busy machine may take minutes over them), then as fast as it can
  // for at most 50 s more.
  std::atomic<bool> hurry = false;
  std::atomic<bool> slow_eof = false;
  std::atomic<std::size_t> slow_bytes = 0;
  std::thread slow_reader([&] {
    std::optional<Clock::time_point> deadline;
    while (!deadline || Clock::now() < *deadline) {
      const bool fast_now = hurry;
      if (fast_now && !deadline) deadline = Clock::now() + 50s;
      bool eof = false;
      const std::string got =
          slow.read_some(fast_now ? 65536 : 1024, fast_now ? *deadline : Clock::now() + 1s, &eof);
      slow_bytes += got.size();
      if (eof) {
        slow_eof = true;
        return;
      }
      if (!fast_now) std::this_thread::sleep_for(200ms);
    }
  });

  std::uint64_t rss_peak = rss_start;
  Clock::duration slowest_line{};
  std::size_t line_bytes = 0;
  const packet::Tai base = packet::Tai::now();
  for (int i = 0; i < kPackets; ++i) {
    const std::string tai = vuskd::testing::tai_at(-kPackets + i, base);
    const std::string location = long_location(i % 50);
    const std::string plex = packet::create_plex("g", "a", location, tai, {}, "x").value();
    writer.send(ring0_request(ring0, "STORE", plex, w.sid));
    const std::string reply = writer.read_reply(Clock::now() + 10s);
    ASSERT_EQ(vuskd::testing::reply_data(reply).substr(0, 2), "P.") << i << ": " << reply;
    // Every line reaches the fast watcher while the slow one lags; a
    // watcher held behind the slow one's writes would wait seconds here.
    const std::string hash(packet::read_packet_view(plex).value().pkt_hash());
    const std::string line =
        "+ //g/a/" + location + "/|/plex/" + tai + "/" + hash + "\n";
    const auto asked = Clock::now();
    ASSERT_EQ(fast.read_exactly(line.size(), asked + kLineWait), line) << i;
    slowest_line = std::max(slowest_line, Clock::now() - asked);
    line_bytes += line.size();
    if (i % 100 == 0) rss_peak = std::max(rss_peak, rss_kib(daemon.pid()));
  }

  // Dropped: once it reads fast, what is left ends well before every line.
  hurry = true;
  slow_reader.join();
  EXPECT_TRUE(slow_eof) << "the slow watcher is still subscribed after " << slow_bytes
                        << " bytes";
  EXPECT_LT(slow_bytes.load(), line_bytes);

  EXPECT_TRUE(alive(daemon.pid()));
  EXPECT_LT(rss_peak, kRssBoundKib) << "started at " << rss_start << " KiB";
  // Figures for the record, not judged: timing depends on the machine.
  std::cerr << "RSS start " << rss_start << " KiB, peak sampled " << rss_peak
            << " KiB; slow watcher read " << slow_bytes << " of " << line_bytes
            << " bytes; slowest line to the fast watcher after its store was answered "
            << std::chrono::duration_cast<std::chrono::milliseconds>(slowest_line).count()
            << " ms\n";
  EXPECT_EQ(daemon.stop(), 0) << daemon.output();
}

}  // namespace
}  // namespace vusk::hostile
