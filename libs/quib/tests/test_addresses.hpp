#pragma once
// Addresses and keys that tests and fuzz targets give an endpoint without
// opening a socket.

#include <netinet/in.h>

#include <cstdint>

#include "vusk/quib/connection.hpp"

namespace vusk::quib::testing {

// 127.0.0.1 at `port`.
inline Address loopback(std::uint16_t port) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return Address::of(reinterpret_cast<sockaddr*>(&in), sizeof in);
}

// A key of 32 copies of `b`.
inline Bytes32 key_of(std::uint8_t b) {
  Bytes32 k;
  k.fill(b);
  return k;
}

}  // namespace vusk::quib::testing
