/*
 * Sends one request datagram and waits for one reply, blocking for up to the given timeout. The
 * host is resolved for datagram sockets and only the first address is used. A socket of that
 * family is bound to a wildcard address with port zero, given a receive timeout, and connected so
 * that send and recv talk to that peer alone. Each failure names the step where it happened and
 * whether its errno means the wait ran out.
 */
#include "vusk/client/udp_round_trip.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "vusk/common/unique_fd.hpp"

namespace vusk::client {
namespace {

// EAGAIN or EWOULDBLOCK is what recv reports when the SO_RCVTIMEO wait expires, so those errnos
// are flagged apart from other failures.
Unexpected<UdpFailure> failure(UdpStep step, int err) {
  return Unexpected(UdpFailure{step, std::strerror(err), err == EAGAIN || err == EWOULDBLOCK});
}

}  // namespace

Result<std::string, UdpFailure> udp_round_trip(std::string_view host, std::uint16_t port,
                                               std::string_view request,
                                               std::chrono::milliseconds timeout) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  const std::string host_text(host);
  const std::string port_text = std::to_string(port);
  const int rc = ::getaddrinfo(host_text.c_str(), port_text.c_str(), &hints, &found);
  // A resolution failure is reported under the Send step, with the resolver's own message.
  if (rc != 0) return Unexpected(UdpFailure{UdpStep::Send, ::gai_strerror(rc), false});
  // The address list is freed on every return path.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, ::freeaddrinfo);
  const addrinfo& peer = *addresses;

  UniqueFd fd(::socket(peer.ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return failure(UdpStep::Bind, errno);
  // The zero-initialised storage leaves the port at zero, so the kernel picks a local port. For
  // IPv4 the address is set to INADDR_ANY explicitly.
  sockaddr_storage any{};
  socklen_t any_size = 0;
  if (peer.ai_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&any);
    a->sin6_family = AF_INET6;
    any_size = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&any);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_ANY);
    any_size = sizeof(sockaddr_in);
  }
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&any), any_size) != 0) {
    return failure(UdpStep::Bind, errno);
  }
  timeval tv{};
  // The timeout is split into seconds and microseconds: 2500 ms gives 2 s and 500000 µs.
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
    return failure(UdpStep::Timeout, errno);
  }
  // Connecting the datagram socket fixes the peer, so recv accepts datagrams only from that
  // address.
  if (::connect(fd.get(), peer.ai_addr, peer.ai_addrlen) != 0) return failure(UdpStep::Send, errno);
  for (;;) {
    const ssize_t sent = ::send(fd.get(), request.data(), request.size(), 0);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0) return failure(UdpStep::Send, errno);
    break;
  }
  // The buffer starts at kMaxDatagram bytes and shrinks to the received length. A larger datagram
  // is cut to the buffer size by recv.
  std::string reply(kMaxDatagram, '\0');
  for (;;) {
    const ssize_t got = ::recv(fd.get(), reply.data(), reply.size(), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return failure(UdpStep::Receive, errno);
    reply.resize(static_cast<std::size_t>(got));
    return reply;
  }
}

}  // namespace vusk::client
