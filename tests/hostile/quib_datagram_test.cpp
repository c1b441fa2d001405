// Malformed datagrams at a running vuskd's QUIB port and its UDP port: an
// empty one first, then a few thousand of random lengths (0 to 1500 bytes),
// some dressed as QUIC long or short headers so that they get past the
// first checks. The daemon must live, keep its memory bounded, and still
// greet a client over TCP and over QUIB.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "client_hello.hpp"
#include "process_watch.hpp"
#include "vusk/client/client.hpp"
#include "vusk/client/target_spec.hpp"
#include "vusk/testsupport/daemon.hpp"
#include "vusk/testsupport/loopback.hpp"

namespace vusk::hostile {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kDatagrams = 3000;
// Sanitizer build: the daemon idles at about 170 MiB.
constexpr std::uint64_t kRssBoundKib = 500 * 1024;

class Udp {
 public:
  explicit Udp(std::uint16_t port) : fd_(testsupport::connect_loopback(SOCK_DGRAM, port)) {
    EXPECT_GE(fd_, 0);
  }
  ~Udp() { ::close(fd_); }
  Udp(const Udp&) = delete;
  Udp& operator=(const Udp&) = delete;

  void send(const std::string& datagram) { ::send(fd_, datagram.data(), datagram.size(), 0); }

  // Waits (bounded) for a reply that `match` accepts, dropping others.
  template <class Match>
  bool wait_for(Match match) {
    std::vector<char> in(65536);
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      const ssize_t got = ::recv(fd_, in.data(), in.size(), 0);
      if (got >= 0 && match(std::string(in.data(), static_cast<std::size_t>(got)))) return true;
    }
    return false;
  }

 private:
  int fd_ = -1;
};

// The QUIB endpoint answers an unknown version with Version Negotiation,
// in order with what came before on the same socket: once it does, it has
// read everything sent before.
bool quib_settled(Udp& quib, std::uint64_t marker) {
  std::string probe(1200, '\0');
  probe[0] = '\xc0';
  probe.replace(1, 4, "\x0a\x0a\x0a\x0a");
  probe[5] = 8;
  probe[14] = 8;
  std::memcpy(&probe[15], &marker, 8);
  quib.send(probe);
  return quib.wait_for([&](const std::string& reply) {
    return reply.size() >= 14 && (reply[0] & 0x80) && reply.compare(1, 4, std::string(4, '\0')) == 0 &&
           reply[5] == 8 && std::memcmp(&reply[6], &marker, 8) == 0;
  });
}

// The UDP listener answers every datagram it cannot parse with an error
// packet, one after another.
bool udp_settled(Udp& udp) {
  udp.send("not a packet");
  return udp.wait_for([](const std::string& reply) { return !reply.empty(); });
}

std::string random_datagram(std::mt19937& rng) {
  std::uniform_int_distribution<int> length(0, 1500);
  std::uniform_int_distribution<int> byte(0, 255);
  std::string d(static_cast<std::size_t>(length(rng)), '\0');
  for (char& c : d) c = static_cast<char>(byte(rng));
  switch (rng() % 4) {
    case 0:  // a version 1 long header with plausible id lengths
      if (d.size() >= 7) {
        d[0] = static_cast<char>(0xc0 | (d[0] & 0x3f));
        d.replace(1, 4, std::string("\0\0\0\1", 4));
        d[5] = static_cast<char>(d[5] & 0x1f);
      }
      break;
    case 1:  // a short header
      if (!d.empty()) d[0] = static_cast<char>(0x40 | (d[0] & 0x3f));
      break;
    default: break;
  }
  return d;
}

TEST(HostileQuibDatagram, EmptyAndRandomDatagramsLeaveTheDaemonServing) {
  testsupport::DaemonOptions options;
  options.program = VUSKD_BINARY;
  options.binds = {"tcp+127.0.0.1:0", "quib+127.0.0.1:0", "udp+127.0.0.1:0"};
  testsupport::Daemon daemon(options);
  const pid_t pid = daemon.pid();
  Udp quib(daemon.port("quib"));
  Udp udp(daemon.port("udp"));
  std::uint64_t marker = 0;

  quib.send("");
  udp.send("");
  ASSERT_TRUE(quib_settled(quib, ++marker)) << daemon.output();
  ASSERT_TRUE(alive(pid));
  ASSERT_TRUE(udp_settled(udp));

  std::mt19937 rng(20261214);
  for (int i = 1; i <= kDatagrams; ++i) {
    quib.send(random_datagram(rng));
    udp.send(random_datagram(rng));
    if (i % 250 == 0) {
      ASSERT_TRUE(quib_settled(quib, ++marker)) << "after " << i;
      ASSERT_TRUE(udp_settled(udp)) << "after " << i;
      ASSERT_TRUE(alive(pid));
    }
    if (i == kDatagrams / 2) {
      // Served in the middle of it too.
      EXPECT_TRUE(hello_over(daemon, "quib"));
      EXPECT_TRUE(hello_over(daemon, "tcp"));
    }
  }
  EXPECT_TRUE(hello_over(daemon, "quib"));
  EXPECT_TRUE(hello_over(daemon, "tcp"));
  EXPECT_TRUE(alive(pid));
  EXPECT_LT(rss_kib(pid), kRssBoundKib);
}

}  // namespace
}  // namespace vusk::hostile
