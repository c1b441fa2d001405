#pragma once
// Client sockets to a server under test on 127.0.0.1.

#include <netinet/in.h>

#include <chrono>
#include <cstdint>

namespace vusk::testsupport {

// 127.0.0.1 at `port`.
sockaddr_in loopback_address(std::uint16_t port);

// A socket of `type` (SOCK_STREAM or SOCK_DGRAM, close-on-exec) connected
// to 127.0.0.1:`port`, its receives bounded by `receive_timeout` (zero:
// unbounded); -1 when it cannot connect. The caller closes it.
int connect_loopback(int type, std::uint16_t port, std::chrono::seconds receive_timeout = {});

}  // namespace vusk::testsupport
