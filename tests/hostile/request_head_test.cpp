// An attacker streams header lines, each within the per-line limit, and
// never ends the head, on many connections at once.
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hostile_link.hpp"
#include "process_watch.hpp"
#include "vusk/testsupport/daemon.hpp"

namespace vusk::hostile {
namespace {

TEST(HostileRequestHead, EndlessHeaderLinesAreCutOffAtTheHeadBound) {
  testsupport::Daemon daemon(
      {VUSKD_BINARY, {"tcp+127.0.0.1:0"}, {}, {"ASAN_OPTIONS=quarantine_size_mb=1"}});
  const std::uint16_t port = daemon.port("tcp");
  const std::uint64_t start_kib = peak_rss_kib(daemon.pid());
  // 100 MB offered over 20 connections of 5 MB each, in 2 KB lines.
  constexpr int kConnections = 20;
  constexpr std::size_t kPerConnection = 5'000'000;
  std::string stream = kRequestMark + ": 0.H3\n";
  while (stream.size() < kPerConnection) stream += "X-Line: " + std::string(2000, 'x') + "\n";
  std::atomic<std::size_t> taken = 0;  // accepted by the kernel, read or not
  std::vector<std::thread> attackers;
  for (int i = 0; i < kConnections; ++i) {
    attackers.emplace_back([&] {
      const int fd = tcp_connect(port, 10);
      if (fd < 0) return;
      taken += send_bytes(fd, stream);
      char buffer[4096];
      while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
      }
      ::close(fd);
    });
  }
  EXPECT_TRUE(served(port));  // while the attack runs
  for (auto& a : attackers) a.join();
  const std::uint64_t peak_kib = peak_rss_kib(daemon.pid());
  const std::uint64_t grown_kib = peak_kib > start_kib ? peak_kib - start_kib : 0;
  std::printf("offered %zu bytes, %zu of them sent before the daemon closed; peak RSS grew %llu KiB\n",
              kConnections * kPerConnection, taken.load(),
              static_cast<unsigned long long>(grown_kib));
  EXPECT_TRUE(alive(daemon.pid()));
  EXPECT_TRUE(served(port));
  // Each connection is cut off after 541,200 bytes of head (measured: 30
  // MiB of growth; 129 MiB when heads were unbounded).
  EXPECT_LT(grown_kib, 64u * 1024);
}

}  // namespace
}  // namespace vusk::hostile
