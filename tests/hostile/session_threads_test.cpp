// Clients that keep every session thread busy with large requests (a
// 4 MiB HELLO each, framed, hashed and checked before it is answered, over
// and over): a client that connects meanwhile is still greeted each time,
// the daemon lives and its memory stays within its request budget.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hostile_link.hpp"
#include "process_watch.hpp"
#include "vusk/testsupport/daemon.hpp"

namespace vusk::hostile {
namespace {

using Clock = std::chrono::steady_clock;

TEST(HostileSessionThreads, LargeRequestsOnEveryThreadLeaveANewClientServed) {
  testsupport::Daemon daemon(
      {VUSKD_BINARY, {"tcp+127.0.0.1:0"}, {}, {"ASAN_OPTIONS=quarantine_size_mb=1"}});
  const std::uint16_t port = daemon.port("tcp");
  ASSERT_NE(port, 0) << daemon.output();
  ASSERT_TRUE(served(port));
  const std::uint64_t start_kib = peak_rss_kib(daemon.pid());

  const std::string request =
      packet::create_null_with_headers({{"App", kRequestMark + "HELLO"}},
                                       std::string(4u << 20, 'h'))
          .value();
  // Two per session thread: sessions go to the threads in turn.
  const unsigned attackers = 2 * std::max(2u, std::thread::hardware_concurrency());
  std::atomic<bool> stop = false;
  std::atomic<long> answered = 0;
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < attackers; ++i) {
    threads.emplace_back([&] {
      int fd = -1;
      char buffer[65536];
      while (!stop) {
        if (fd < 0) fd = tcp_connect(port, 5);
        if (fd < 0) continue;
        if (send_bytes(fd, request) != request.size() || ::recv(fd, buffer, sizeof buffer, 0) <= 0) {
          ::close(fd);
          fd = -1;
          continue;
        }
        ++answered;
      }
      if (fd >= 0) ::close(fd);
    });
  }

  // A new client greeted again and again while the attack runs.
  int greetings = 0;
  Clock::duration slowest{};
  const auto until = Clock::now() + std::chrono::seconds(6);
  while (Clock::now() < until) {
    const auto asked = Clock::now();
    ASSERT_TRUE(served(port)) << "greeting " << greetings;
    slowest = std::max(slowest, Clock::now() - asked);
    ++greetings;
  }
  stop = true;
  for (auto& t : threads) t.join();

  const std::uint64_t peak_kib = peak_rss_kib(daemon.pid());
  const std::uint64_t grown_kib = peak_kib > start_kib ? peak_kib - start_kib : 0;
  const long slowest_ms =
      static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count());
  std::printf("%u clients sending 4 MiB HELLOs: %ld answered; %d greetings of a new client, "
              "slowest %ld ms; peak RSS grew %llu KiB\n",
              attackers, answered.load(), greetings, slowest_ms,
              static_cast<unsigned long long>(grown_kib));
  EXPECT_TRUE(alive(daemon.pid()));
  EXPECT_GT(answered.load(), 0);
  // Each greeting waits at most for the large requests queued on its thread.
  EXPECT_LT(slowest_ms, 5000);
  // The requests held are bounded by the 256 MiB request budget (measured:
  // 78 MiB of growth, greetings at most 105 ms).
  EXPECT_LT(grown_kib, 320u * 1024);
  EXPECT_EQ(daemon.stop(), 0) << daemon.output();
}

}  // namespace
}  // namespace vusk::hostile
