// Handshake floods at a running vuskd's QUIB port: client Initials from
// one UDP socket, each with fresh connection ids, none ever answered. The
// daemon must keep its half-open connections bounded, its memory with
// them, and still serve a new QUIB client and a TCP client afterwards.
//
// VUSK_FLOOD_INITIALS=<n> floods with n Initials instead of the default and
// prints the daemon's resident memory after every sixth of them;
// VUSK_FLOOD_DAEMON=<path> floods another vuskd build. Both are for
// measuring: the memory bound is checked only for the default flood, as
// the sanitizer build holds freed memory back (up to 256 MiB) and a long
// flood fills that.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "client_hello.hpp"
#include "process_watch.hpp"
#include "vusk/client/client.hpp"
#include "vusk/client/target_spec.hpp"
#include "vusk/quib/connection.hpp"
#include "vusk/testsupport/daemon.hpp"
#include "vusk/testsupport/loopback.hpp"

namespace vusk::hostile {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kDefaultInitials = 6000;
// Half-open connections the daemon keeps during this probe.
constexpr const char* kHandshakeLimit = "VUSKD_QUIB_MAX_HANDSHAKES=500";
// Sanitizer build: the daemon idles at about 170 MiB; 500 half-open
// connections add about 50 MiB.
constexpr std::uint64_t kRssBoundKib = 400 * 1024;
// Undecryptable Initials keep nothing, but the sanitizer holds up to
// 256 MiB of freed memory back before reusing it.
constexpr std::uint64_t kRssBoundForgedKib = 700 * 1024;

std::size_t flood_count() {
  const char* text = std::getenv("VUSK_FLOOD_INITIALS");
  if (text == nullptr || *text == '\0') return kDefaultInitials;
  return static_cast<std::size_t>(std::strtoull(text, nullptr, 10));
}

class Flood {
 public:
  explicit Flood(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to = testsupport::loopback_address(port);
    const int size = 4 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &len);
    path_.local = quib::Address::of(reinterpret_cast<sockaddr*>(&local), len);
    path_.remote = quib::Address::of(reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  ~Flood() { ::close(fd_); }

  // A client's first Initial, with its own connection ids; `forged`
  // breaks its protection so that it cannot be decrypted.
  void send_initial(bool forged) {
    auto reset = std::make_shared<const quib::VuskHmacKey>(Bytes32{});
    auto conn = quib::Connection::client(path_, std::make_shared<const quib::VuskClientConfig>(),
                                         reset, {}, 1);
    ASSERT_TRUE(conn.has_value());
    std::vector<std::uint8_t> out(16384);
    const std::size_t n = (*conn)->write_datagram(out, 1);
    ASSERT_GE(n, 1200u);
    if (forged) out[n - 1] ^= 0x55;
    ::send(fd_, out.data(), n, 0);
  }

  // Waits until the daemon has read everything sent before: it answers an
  // unknown version with Version Negotiation, in order with the rest.
  bool settled() {
    std::vector<std::uint8_t> probe(1200, 0);
    probe[0] = 0xc0;
    const std::uint8_t version[] = {0x0a, 0x0a, 0x0a, 0x0a};
    std::memcpy(&probe[1], version, 4);
    probe[5] = 8;
    probe[14] = 8;
    ++marker_;
    std::memcpy(&probe[15], &marker_, 8);
    ::send(fd_, probe.data(), probe.size(), 0);
    std::vector<std::uint8_t> in(65536);
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      const ssize_t got = ::recv(fd_, in.data(), in.size(), 0);
      // Version Negotiation: version 0, our source id as its destination.
      if (got >= 14 && (in[0] & 0x80) && in[1] == 0 && in[2] == 0 && in[3] == 0 && in[4] == 0 &&
          in[5] == 8 && std::memcmp(&in[6], &marker_, 8) == 0)
        return true;
    }
    return false;
  }

 private:
  int fd_ = -1;
  quib::Path path_;
  std::uint64_t marker_ = 0;
};

std::string tail_of(const std::string& output) {
  return output.size() > 2000 ? output.substr(output.size() - 2000) : output;
}

void flood(bool forged) {
  testsupport::DaemonOptions options;
  const char* program = std::getenv("VUSK_FLOOD_DAEMON");
  options.program = program != nullptr && *program != '\0' ? program : VUSKD_BINARY;
  options.binds = {"tcp+127.0.0.1:0", "quib+127.0.0.1:0"};
  options.env = {kHandshakeLimit};
  testsupport::Daemon daemon(options);
  const pid_t pid = daemon.pid();
  const std::size_t count = flood_count();
  const bool report = std::getenv("VUSK_FLOOD_INITIALS") != nullptr;
  const std::size_t sample_every = std::max<std::size_t>(count / 6, 1);
  Flood attacker(daemon.port("quib"));
  ASSERT_TRUE(attacker.settled());
  std::fprintf(stderr, "initials=0 rss_kib=%llu\n",
               static_cast<unsigned long long>(rss_kib(pid)));
  for (std::size_t i = 1; i <= count; ++i) {
    attacker.send_initial(forged);
    // In steps the daemon's socket buffer holds, so nothing is lost.
    if (i % 200 == 0 || i == count) {
      ASSERT_TRUE(attacker.settled()) << "after " << i << ": " << tail_of(daemon.output());
    }
    if (i == count / 2) {
      // Served in the middle of the flood too.
      EXPECT_TRUE(hello_over(daemon, "quib"));
      EXPECT_TRUE(hello_over(daemon, "tcp"));
    }
    if (report && (i % sample_every == 0 || i == count))
      std::fprintf(stderr, "initials=%zu rss_kib=%llu\n", i,
                   static_cast<unsigned long long>(rss_kib(pid)));
  }
  ASSERT_TRUE(alive(pid)) << tail_of(daemon.output());
  if (!report) {
    EXPECT_LT(rss_kib(pid), forged ? kRssBoundForgedKib : kRssBoundKib);
  }
  EXPECT_TRUE(hello_over(daemon, "quib"));
  EXPECT_TRUE(hello_over(daemon, "tcp"));
  EXPECT_TRUE(alive(pid));
  std::fprintf(stderr, "after rss_kib=%llu peak_kib=%llu\n",
               static_cast<unsigned long long>(rss_kib(pid)),
               static_cast<unsigned long long>(peak_rss_kib(pid)));
}

TEST(HostileQuibHandshake, ClientInitialsKeepHalfOpenConnectionsBounded) { flood(false); }

TEST(HostileQuibHandshake, UndecryptableInitialsLeaveNothingBehind) { flood(true); }

}  // namespace
}  // namespace vusk::hostile
