#pragma once
// One stateless request over UDP: a datagram out, one datagram back. The
// socket is connected to the peer, so only the peer's replies are read,
// and the wait for the reply is bounded.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "vusk/common/result.hpp"

namespace vusk::client {

// The largest datagram read.
inline constexpr std::size_t kMaxDatagram = 65535;
inline constexpr std::chrono::milliseconds kUdpReplyTimeout{2000};

enum class UdpStep { Bind, Timeout, Send, Receive };

struct UdpFailure {
  UdpStep step;
  std::string text;  // the system's error text ("Resource temporarily unavailable", ...)
  bool timed_out = false;
};

// Binds the any address of the peer's family on a port the system picks,
// sets the receive timeout, connects to host:port (resolved by the system
// resolver, first address), sends `request` as one datagram and receives
// one datagram of at most kMaxDatagram bytes.
Result<std::string, UdpFailure> udp_round_trip(std::string_view host, std::uint16_t port,
                                               std::string_view request,
                                               std::chrono::milliseconds timeout = kUdpReplyTimeout);

}  // namespace vusk::client
