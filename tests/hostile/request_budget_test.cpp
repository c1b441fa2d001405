// Eight connections each announce a 34 MiB request, send all of it but
// the last byte, and stop: the daemon holds no more than its request
// budget of them, and serves again once their first-request time-out ends
// them.
#include <cstdio>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hostile_link.hpp"
#include "process_watch.hpp"
#include "vusk/testsupport/daemon.hpp"

namespace vusk::hostile {
namespace {

TEST(HostileRequestBudget, UnfinishedLargestRequestsStayWithinTheBudget) {
  testsupport::Daemon daemon({VUSKD_BINARY,
                              {"tcp+127.0.0.1:0"},
                              {},
                              {"VUSKD_REQUEST_BUDGET=1", "VUSKD_FIRST_REQUEST_TIMEOUT=4",
                               "ASAN_OPTIONS=quarantine_size_mb=1"}});
  const std::uint16_t port = daemon.port("tcp");
  // A session greeted before the attack: not subject to the time-out.
  const int greeted = tcp_connect(port);
  ASSERT_NE(hello_on(greeted).find("Session-ID: "), std::string::npos);
  const std::uint64_t start_kib = peak_rss_kib(daemon.pid());

  constexpr std::size_t kData = 35651584;
  const std::string head = kRequestMark + ": 0.H3\nApp: " + kRequestMark +
                           "HELLO\nData-Length: " + std::to_string(kData) + "\n\n";
  const std::string body(kData - 1, 'd');
  std::vector<int> fds;
  std::vector<std::thread> attackers;
  for (int i = 0; i < 8; ++i) {
    const int fd = tcp_connect(port, 3);  // sends give up 3 s after the daemon stops reading
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    attackers.emplace_back([fd, &head, &body] {
      send_bytes(fd, head);
      send_bytes(fd, body);
    });
  }
  for (auto& a : attackers) a.join();
  // Served again once the attackers' time-out has ended them.
  EXPECT_NE(hello_on(greeted).find("Session-ID: "), std::string::npos);
  const std::uint64_t peak_kib = peak_rss_kib(daemon.pid());
  const std::uint64_t grown_kib = peak_kib > start_kib ? peak_kib - start_kib : 0;
  std::printf("eight unfinished 34 MiB requests: peak RSS grew %llu KiB\n",
              static_cast<unsigned long long>(grown_kib));
  EXPECT_TRUE(alive(daemon.pid()));
  EXPECT_TRUE(served(port));
  // One largest request (34 MiB) and the sessions' read buffers (measured:
  // 63 MiB of growth; 427 MiB without a budget).
  EXPECT_LT(grown_kib, 96u * 1024);
  for (const int fd : fds) ::close(fd);
  ::close(greeted);
}

}  // namespace
}  // namespace vusk::hostile
