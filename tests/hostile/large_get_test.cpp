// Eight clients each ask for a 24 MiB packet eight times over and read
// nothing of the replies. A session works on one reply at a time, so the
// daemon holds at most one reply per connection, and none in memory where
// the Blob goes out straight from its file; a ninth client meanwhile gets
// the packet whole.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hostile_link.hpp"
#include "process_watch.hpp"
#include "ring0_login.hpp"
#include "session_requests.hpp"
#include "session_testing.hpp"
#include "vusk/packet/build.hpp"
#include "vusk/testsupport/daemon.hpp"

namespace vusk::hostile {
namespace {

using vuskd::testing::TestClient;

constexpr std::size_t kData = 24u << 20;
constexpr int kAttackers = 8;
constexpr int kGetsEach = 8;

TEST(HostileLargeGet, UnreadRepliesHoldAtMostOneReplyPerConnection) {
  std::string data(kData, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + (i >> 16));
  struct Case {
    const char* backend;
    // Growth of the daemon's resident size while the attackers wait: the
    // sessions' buffers, and for SQLite one held Blob per connection
    // (8 x 24 MiB) and at most 64 MiB kept for reuse (measured: 3 MiB and
    // 245 MiB). Eight replies per connection would be 1.5 GiB.
    std::uint64_t bound_kib;
  };
  for (const Case c : {Case{"filesystem", 64u * 1024}, Case{"sqlite", 320u * 1024}}) {
    SCOPED_TRACE(c.backend);
    testsupport::Daemon daemon({VUSKD_BINARY,
                                {"tcp+127.0.0.1:0"},
                                {},
                                {std::string("VUSKD_BACKEND=") + c.backend,
                                 // Freed memory goes back at once.
                                 "ASAN_OPTIONS=quarantine_size_mb=0"}});
    const std::uint16_t port = daemon.port("tcp");
    ASSERT_NE(port, 0) << daemon.output();
    TestClient owner = TestClient::tcp(port);
    const std::string hello = owner.roundtrip(vuskd::testing::hello_request()).value();
    const std::string sid = vuskd::testing::reply_header(hello, "Session-ID");
    const auto ring0 = vuskd::testing::ring0_login(vuskd::testing::reply_header(hello, "Seal-By"),
                                                   testsupport::Daemon::kRing0Token);
    const std::string big =
        packet::create_plex("u", "a", "big", vuskd::testing::tai_at(0), {}, data).value();
    const std::string stored = vuskd::testing::reply_data(
        owner
            .roundtrip(vuskd::testing::seal_request(
                {"STORE", big, "localhost/ring0/" + sid, "repo", std::nullopt, ring0}))
            .value());
    ASSERT_FALSE(stored.starts_with("ERROR")) << stored;
    const std::uint64_t start_kib = rss_kib(daemon.pid());

    std::vector<int> attackers;
    for (int i = 0; i < kAttackers; ++i) {
      const int fd = tcp_connect(port, 3);
      ASSERT_GE(fd, 0);
      std::string requests;
      for (int g = 0; g < kGetsEach; ++g) {
        requests += vuskd::testing::anyone_request("GET", "//u/a/big");
      }
      send_bytes(fd, requests);
      attackers.push_back(fd);
    }
    // Served meanwhile, the same packet whole.
    TestClient other = TestClient::tcp(port);
    const auto got = other.roundtrip(vuskd::testing::anyone_request("GET", "//u/a/big"));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(*got == big) << got->size();
    const std::uint64_t now_kib = rss_kib(daemon.pid());
    const std::uint64_t grown_kib = now_kib > start_kib ? now_kib - start_kib : 0;
    std::printf("%s: %d clients not reading %d GETs of 24 MiB each: RSS grew %llu KiB\n",
                c.backend, kAttackers, kGetsEach, static_cast<unsigned long long>(grown_kib));
    EXPECT_TRUE(alive(daemon.pid()));
    EXPECT_TRUE(served(port));
    EXPECT_LT(grown_kib, c.bound_kib);
    for (const int fd : attackers) ::close(fd);
  }
}

}  // namespace
}  // namespace vusk::hostile
