// Thirty-two connections store Seals back to back, each at a new location
// five directories deep, on the filesystem backend: every store waits for
// many directory flushes, shared by one flusher. The daemon lives, its
// memory stays under a bound, every store is answered and read back, and a
// new client is greeted while the flood runs.

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "hostile_link.hpp"
#include "process_watch.hpp"
#include "ring0_login.hpp"
#include "session_requests.hpp"
#include "vusk/packet/build.hpp"
#include "vusk/packet/read.hpp"
#include "vusk/packet/tai.hpp"
#include "vusk/testsupport/daemon.hpp"
#include "vusk/vuskd/request/framing.hpp"

namespace vusk::hostile {
namespace {

using vuskd::testing::ring0_login;
using vuskd::testing::TestSigner;

constexpr int kAttackers = 32;
constexpr int kStoresEach = 16;
// The daemon starts at about 130 MiB under the sanitizers; the flood adds
// the blocking threads' and flush workers' stacks and the requests in
// flight (measured: about 90 MiB of growth).
constexpr std::uint64_t kRssGrowthBoundKib = 192 * 1024;

// One whole reply on a socket whose receives time out; empty when none came.
std::string read_reply(int fd) {
  vuskd::request::RequestFramer framer;
  char buffer[65536];
  while (true) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return {};
    framer.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
    if (framer.done()) return framer.take();
    if (framer.failed()) return {};
  }
}

std::string roundtrip(int fd, const std::string& request) {
  if (send_bytes(fd, request) != request.size()) return {};
  return read_reply(fd);
}

struct Session {
  int fd = -1;
  std::string sid;
  std::string repo_key;
};

Session open_session(std::uint16_t port) {
  Session s;
  s.fd = tcp_connect(port, 20);
  if (s.fd < 0) return s;
  const std::string hello = roundtrip(s.fd, vuskd::testing::hello_request());
  s.sid = vuskd::testing::reply_header(hello, "Session-ID");
  s.repo_key = vuskd::testing::reply_header(hello, "Seal-By");
  return s;
}

std::string request(const TestSigner& ring0, const Session& s, std::string_view command,
                    const std::string& data) {
  return packet::create_seal(ring0.signing_key, "repo", vuskd::testing::word(command),
                             "localhost/ring0/" + s.sid, std::string(packet::Tai::now().text()),
                             {}, data)
      .value();
}

TEST(HostileStoreFlood, DeepNewLocationsFromManyConnectionsStayServedAndBounded) {
  const char* asan = std::getenv("ASAN_OPTIONS");
  testsupport::Daemon daemon(
      {VUSKD_BINARY,
       {"tcp+127.0.0.1:0"},
       {},
       {"VUSKD_BACKEND=filesystem",
        "ASAN_OPTIONS=quarantine_size_mb=0:" + std::string(asan != nullptr ? asan : "")}});
  const std::uint16_t port = daemon.port("tcp");
  ASSERT_NE(port, 0) << daemon.output();
  const std::uint64_t start_kib = rss_kib(daemon.pid());

  const Session first = open_session(port);
  ASSERT_FALSE(first.repo_key.empty()) << daemon.output();
  const TestSigner ring0 = ring0_login(first.repo_key, testsupport::Daemon::kRing0Token);

  std::atomic<int> lost = 0;
  std::atomic<int> stored = 0;
  std::vector<std::thread> attackers;
  for (int c = 0; c < kAttackers; ++c) {
    attackers.emplace_back([&, c] {
      const Session s = open_session(port);
      if (s.sid.empty()) {
        ++lost;
        return;
      }
      for (int i = 0; i < kStoresEach; ++i) {
        const std::string seal =
            packet::create_seal(ring0.signing_key, "u", "flood",
                                fmt::format("c{}/s{}/d/e/f", c, i),
                                std::string(packet::Tai::now().text()), {},
                                fmt::format("payload {} {}", c, i))
                .value();
        const std::string hash(packet::read_packet_view(seal).value().pkt_hash());
        const std::string reply = roundtrip(s.fd, request(ring0, s, "STORE", seal));
        if (vuskd::testing::reply_data(reply).rfind(hash, 0) != 0) {
          ++lost;
          break;
        }
        if (roundtrip(s.fd, request(ring0, s, "GET", "////" + hash)) != seal) {
          ++lost;
          break;
        }
        ++stored;
      }
      ::close(s.fd);
    });
  }
  // Another client is greeted while the stores run.
  while (stored.load() < kAttackers && lost.load() == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const bool served_meanwhile = served(port);
  const bool greeted_meanwhile = stored.load() < kAttackers * kStoresEach;
  for (auto& a : attackers) a.join();

  const std::uint64_t peak_kib = peak_rss_kib(daemon.pid());
  const std::uint64_t grown_kib = peak_kib > start_kib ? peak_kib - start_kib : 0;
  std::printf("%d stores from %d connections: peak RSS grew %llu KiB\n", stored.load(),
              kAttackers, static_cast<unsigned long long>(grown_kib));
  EXPECT_EQ(lost.load(), 0);
  EXPECT_EQ(stored.load(), kAttackers * kStoresEach);
  EXPECT_TRUE(served_meanwhile);
  EXPECT_TRUE(greeted_meanwhile) << "the flood ended before the greeting was tried";
  EXPECT_TRUE(alive(daemon.pid()));
  EXPECT_TRUE(served(port));
  EXPECT_LT(grown_kib, kRssGrowthBoundKib);
  ::close(first.fd);
}

}  // namespace
}  // namespace vusk::hostile
