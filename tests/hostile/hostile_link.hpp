#pragma once
// Plain TCP clients for the probes: connect, send, and a HELLO round trip
// that shows the daemon still serves.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "vusk/packet/build.hpp"

namespace vusk::hostile {

inline const std::string kRequestMark = "\xF0\x9F\x96\xA7";

// A connected socket with send and receive time-outs of `seconds`, or -1.
inline int tcp_connect(std::uint16_t port, int seconds = 30) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends all of `bytes` unless the peer stops taking them; what was sent.
inline std::size_t send_bytes(int fd, std::string_view bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  return sent;
}

// A HELLO on `fd` and the reply's first bytes (empty when none came).
inline std::string hello_on(int fd) {
  const std::string hello =
      packet::create_null_with_headers({{"App", kRequestMark + "HELLO"}}, "").value();
  if (send_bytes(fd, hello) != hello.size()) return "";
  char buffer[4096];
  const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

// A fresh connection's HELLO is answered with a greeting.
inline bool served(std::uint16_t port) {
  const int fd = tcp_connect(port);
  if (fd < 0) return false;
  const std::string reply = hello_on(fd);
  ::close(fd);
  return reply.find("Session-ID: ") != std::string::npos;
}

}  // namespace vusk::hostile
