// Several hundred connections that never send a byte, against a daemon
// with few descriptors: the daemon keeps some descriptors for its own work,
// the first-request time-out frees the rest, the log is not flooded, and a
// new client is served.
#include <sys/resource.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hostile_link.hpp"
#include "process_watch.hpp"
#include "vusk/testsupport/daemon.hpp"

namespace vusk::hostile {
namespace {

std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(HostileIdleConnections, SilentConnectionsDoNotHoldEveryDescriptor) {
  // The daemon inherits a soft limit of 200 descriptors; the probe keeps
  // its own.
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  ASSERT_GE(own.rlim_cur, 1024u);
  rlimit low = own;
  low.rlim_cur = 200;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  testsupport::Daemon daemon({VUSKD_BINARY,
                              {"tcp+127.0.0.1:0"},
                              {},
                              {"VUSKD_FIRST_REQUEST_TIMEOUT=2", "ASAN_OPTIONS=quarantine_size_mb=1"}});
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
  const std::uint16_t port = daemon.port("tcp");
  const std::uint64_t start_kib = peak_rss_kib(daemon.pid());

  std::vector<int> idle;
  for (int i = 0; i < 400; ++i) {
    const int fd = tcp_connect(port, 30);
    if (fd >= 0) idle.push_back(fd);
  }
  EXPECT_GT(idle.size(), 300u);
  // Descriptors run low: the daemon stops accepting and says so once,
  // keeping some for its own work.
  EXPECT_TRUE(daemon.wait_for_output("Few descriptors left"));
  // Once the silent ones are closed, a new client is served.
  const int fd = tcp_connect(port, 40);
  ASSERT_GE(fd, 0);
  const std::string reply = hello_on(fd);
  EXPECT_NE(reply.find("Session-ID: "), std::string::npos);
  ::close(fd);
  // Every silent connection was closed by the daemon.
  std::size_t closed = 0;
  for (const int s : idle) {
    char byte;
    if (::recv(s, &byte, 1, 0) == 0) ++closed;
    ::close(s);
  }
  EXPECT_EQ(closed, idle.size());
  const std::uint64_t peak_kib = peak_rss_kib(daemon.pid());
  const std::uint64_t grown_kib = peak_kib > start_kib ? peak_kib - start_kib : 0;
  const std::size_t lines =
      count(daemon.output(), "Too many open files") + count(daemon.output(), "Few descriptors left");
  std::printf("%zu silent connections, %zu closed by the daemon; %zu descriptor log lines; "
              "peak RSS grew %llu KiB\n",
              idle.size(), closed, lines, static_cast<unsigned long long>(grown_kib));
  EXPECT_TRUE(alive(daemon.pid()));
  EXPECT_LT(lines, 40u);  // accept errors used to be logged about 95 times a second
  EXPECT_LT(grown_kib, 64u * 1024);
}

}  // namespace
}  // namespace vusk::hostile
