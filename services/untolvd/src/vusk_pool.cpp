#include "vusk/untolvd/vusk_pool.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <charconv>

#include "vusk/common/fail.hpp"

namespace vusk::untolvd {
namespace {

void bound_waits(int fd) {
  timeval tv{};
  tv.tv_sec = kDaemonWaitSeconds;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

client::VuskError name_timeout(client::VuskError error) {
  if (!error.is(client::VuskError::Kind::Connection)) return error;
  const auto& io = error.io();
  const bool ran_out = io.kind == client::IoKind::TimedOut ||
                       (io.kind == client::IoKind::Os &&
                        (io.os_errno == EAGAIN || io.os_errno == EWOULDBLOCK));
  if (!ran_out) return error;
  return client::VuskError::connection(client::IoKind::TimedOut, "timed out");
}

Result<client::Client*> VuskPool::get_client() {
  if (client_) return &*client_;
  auto signer = client::Signer::anyone();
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
    port_ok = r.ec == std::errc() && r.ptr == last && first != last;
  }
  if (!port_ok) return fail("connect {}: invalid socket address", address_);
  auto fd = client::tcp_connect(host, port);
  if (!fd) return fail("connect {}: {}", address_, fd.error().text);
  bound_waits(fd->get());
  client::Client c(std::move(signer), std::nullopt, client::SyncStream::tcp(std::move(*fd)));
  if (auto hello = c.hello(); !hello)
    return fail("hello: {}", name_timeout(hello.error()).to_string());
  client_.emplace(std::move(c));
  return &*client_;
}

}  // namespace vusk::untolvd
