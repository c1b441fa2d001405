/*
 * Gives the proxy one lazily made client connection to the daemon at address_. get_client splits
 * address_ into host and port, and connect_within resolves the host and tries each address with a
 * non-blocking connect under one shared deadline. bound_waits caps later blocking reads and
 * writes, and a hello exchange must succeed before the client is kept. name_timeout turns the
 * different ways a wait runs out into one timed-out connection error.
 */
#include "vusk/untolvd/vusk_pool.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <charconv>
#include <chrono>

#include "vusk/common/fail.hpp"

namespace vusk::untolvd {
namespace {

// After this, a blocking read or write that waits longer than kDaemonWaitSeconds fails with EAGAIN
// or EWOULDBLOCK. The setsockopt results are not checked.
void bound_waits(int fd) {
  timeval tv{};
  tv.tv_sec = kDaemonWaitSeconds;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// One connect attempt that waits at most until `deadline`; the socket is
// left blocking again on success.
client::IoResult<UniqueFd> connect_one(const addrinfo& a,
                                       std::chrono::steady_clock::time_point deadline) {
  // Non-blocking, so connect returns at once with EINPROGRESS and poll can bound the wait.
  UniqueFd fd(::socket(a.ai_family, a.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a.ai_protocol));
  if (!fd) return Unexpected(client::IoError::from_errno(errno));
  if (::connect(fd.get(), a.ai_addr, a.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return Unexpected(client::IoError::from_errno(errno));
    for (;;) {
      // The remaining time is recomputed each round, so an EINTR or an empty poll never extends
      // the deadline.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // This TimedOut kind is what makes connect_within stop trying further addresses.
      if (left.count() <= 0) return Unexpected(client::IoError::make(client::IoKind::TimedOut, "timed out"));
      pollfd p{fd.get(), POLLOUT, 0};
      const int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Unexpected(client::IoError::from_errno(errno));
      if (n == 0) continue;
      int err = 0;
      socklen_t len = sizeof err;
      // Writability only means the attempt ended; SO_ERROR tells whether it failed.
      if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      if (err != 0) return Unexpected(client::IoError::from_errno(err));
      break;
    }
  }
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  const int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Resolves `host` and tries each address in turn, all within one bound.
client::IoResult<UniqueFd> connect_within(const std::string& host, std::uint16_t port, int seconds) {
  // One deadline covers all addresses, so a slow first address leaves less time for the rest.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) return Unexpected(client::IoError::make(client::IoKind::Other, gai_strerror(rc)));
  // Returned only when the lookup yields no addresses; otherwise the error of the last attempt
  // replaces it.
  client::IoError last =
      client::IoError::make(client::IoKind::InvalidInput, "could not resolve to any addresses");
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    auto fd = connect_one(*a, deadline);
    if (fd) {
      ::freeaddrinfo(found);
      return fd;
    }
    last = std::move(fd.error());
    // Past the deadline no later address could connect, so the loop stops.
    if (last.kind == client::IoKind::TimedOut) break;
  }
  ::freeaddrinfo(found);
  return Unexpected(std::move(last));
}

}  // namespace

client::VuskError name_timeout(client::VuskError error) {
  if (!error.is(client::VuskError::Kind::Connection)) return error;
  const auto& io = error.io();
  // Expired socket waits show up as EAGAIN or EWOULDBLOCK, and connect time-outs as TimedOut; both
  // become the same error.
  const bool ran_out = io.kind == client::IoKind::TimedOut ||
                       (io.kind == client::IoKind::Os &&
                        (io.os_errno == EAGAIN || io.os_errno == EWOULDBLOCK));
  if (!ran_out) return error;
  return client::VuskError::connection(client::IoKind::TimedOut, "timed out");
}

Result<client::Client*> VuskPool::get_client() {
  // A client that passed hello is reused. A failed call stores nothing, so the next call tries
  // again.
  if (client_) return &*client_;
  auto signer = client::Signer::anyone();
  // The port follows the last colon and brackets are stripped from the host, so "[::1]:7000" gives
  // host "::1" and port 7000; without a colon the address is rejected.
  const auto colon = address_.rfind(':');
  std::uint16_t port = 0;
  std::string host;
  bool port_ok = false;
  if (colon != std::string::npos) {
    host = address_.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
      host = host.substr(1, host.size() - 2);
    const char* first = address_.data() + colon + 1;
    const char* last = address_.data() + address_.size();
    const auto r = std::from_chars(first, last, port);
    // from_chars takes no sign and rejects values above 65535. These checks also reject an empty
    // port ("host:") and trailing characters ("80x").
    port_ok = r.ec == std::errc() && r.ptr == last && first != last;
  }
  if (!port_ok) return fail("connect {}: invalid socket address", address_);
  auto fd = connect_within(host, port, kDaemonWaitSeconds);
  if (!fd) return fail("connect {}: {}", address_, fd.error().text);
  bound_waits(fd->get());
  client::Client c(std::move(signer), std::nullopt, client::SyncStream::tcp(std::move(*fd)));
  // The handshake runs before the client is stored, and its error is passed through name_timeout.
  if (auto hello = c.hello(); !hello)
    return fail("hello: {}", name_timeout(hello.error()).to_string());
  client_.emplace(std::move(c));
  return &*client_;
}

}  // namespace vusk::untolvd
