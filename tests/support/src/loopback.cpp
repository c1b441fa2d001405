/*
 * Opens a client socket of the given type to the IPv4 loopback address on a port, optionally with
 * a receive timeout.
 */
#include "vusk/testsupport/loopback.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace vusk::testsupport {

sockaddr_in loopback_address(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

int connect_loopback(int type, std::uint16_t port, std::chrono::seconds receive_timeout) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const sockaddr_in to = loopback_address(port);
  // A failed connect closes the socket and returns -1, the same result as a failed socket().
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  // A zero or negative timeout leaves reads blocking. Only whole seconds are set, and a failed
  // setsockopt is not reported.
  if (receive_timeout.count() > 0) {
    const timeval limit{static_cast<time_t>(receive_timeout.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  return fd;
}

}  // namespace vusk::testsupport
