/*
 * Checks udp_round_trip against a loopback UDP peer, once with a peer that answers and once with a
 * silent one. Peer binds its socket before any datagram is sent, so the request waits in that
 * socket's queue even if the echo thread has not yet called recvfrom. The echo thread answers
 * exactly one datagram, and join runs before the asserts so the thread never outlives the Peer it
 * uses.
 */
#include "vusk/client/udp_round_trip.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "vusk/common/unique_fd.hpp"

namespace vusk::client {
namespace {

// A loopback UDP socket on a port the system picks.
struct Peer {
  UniqueFd fd{::socket(AF_INET, SOCK_DGRAM, 0)};
  std::uint16_t port = 0;
  Peer() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The address is zeroed, so the port is 0 and the system picks a free one; getsockname then
    // reads back that port.
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t size = sizeof a;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &size);
    port = ntohs(a.sin_port);
  }
};

TEST(UdpRoundTrip, EchoesOneDatagram) {
  Peer peer;
  std::thread echo([&] {
    char buffer[256];
    sockaddr_in from{};
    socklen_t size = sizeof from;
    const ssize_t n = ::recvfrom(peer.fd.get(), buffer, sizeof buffer, 0,
                                 reinterpret_cast<sockaddr*>(&from), &size);
    // The reply goes back to the sender's address taken from recvfrom, prefixed so the test can
    // tell the reply from the request it sent.
    std::string reply = "re:" + std::string(buffer, static_cast<std::size_t>(n));
    ::sendto(peer.fd.get(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), size);
  });
  const auto reply = udp_round_trip("127.0.0.1", peer.port, "ping");
  echo.join();
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, "re:ping");
}

TEST(UdpRoundTrip, SilentPeerTimesOut) {
  Peer peer;
  // Nothing ever reads this peer, so the 50 ms limit runs out and the failure must name the
  // Receive step with timed_out set.
  const auto reply = udp_round_trip("127.0.0.1", peer.port, "ping", std::chrono::milliseconds(50));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().step, UdpStep::Receive);
  EXPECT_TRUE(reply.error().timed_out);
}

}  // namespace
}  // namespace vusk::client
