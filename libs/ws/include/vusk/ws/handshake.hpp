#pragma once
// The WebSocket upgrade, without I/O: the heads each side writes, the
// accept value, and the checks each side makes of the head it reads. Each
// side looks at one line only: the first that begins with
// "Sec-WebSocket-Key:" (server) or "Sec-WebSocket-Accept:" (client), the
// name compared without regard to ASCII letter case; the client also
// checks that the head begins "HTTP/1.1 101". Peers send heads of every
// shape, so nothing else is judged.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "vusk/common/result.hpp"

namespace vusk::ws {

// A request head that has grown past this without its blank line is
// refused by the server.
inline constexpr std::size_t kMaxRequestHead = 8192;
// A reply head that reaches this size without its blank line is refused
// by the client.
inline constexpr std::size_t kMaxResponseHead = 8193;

enum class HandshakeError : std::uint8_t {
  NonUtf8Request,   // "non-UTF-8 headers"
  MissingKey,       // "missing Sec-WebSocket-Key"
  NonUtf8Response,  // "non-UTF-8 response"
  Not101,           // "expected 101 Switching Protocols"
  MissingAccept,    // "missing Sec-WebSocket-Accept"
  InvalidAccept,    // "invalid Sec-WebSocket-Accept"
};

std::string_view handshake_error_text(HandshakeError error);

// Base64 (RFC 4648 alphabet, "=" padding) of SHA-1 over `key` and the
// RFC 6455 GUID.
std::string accept_key(std::string_view key);

// The key a client sends: 16 random bytes in Base64 (24 characters).
std::string key_text(const std::array<std::uint8_t, 16>& random);

// True once `head`, read a byte at a time, ends with CR LF CR LF.
bool head_complete(std::string_view head);

// The client's request head for `host`:`port` with `key`.
std::string upgrade_request(std::string_view host, std::uint16_t port, std::string_view key);
// The server's 101 reply to a request that sent `key`.
std::string upgrade_response(std::string_view key);

// Server side: the value, trimmed, of the first Sec-WebSocket-Key line of
// a complete request head. Fails, in order: NonUtf8Request, MissingKey.
Result<std::string, HandshakeError> request_key(std::string_view head);

// Client side: a complete reply head must be UTF-8 (NonUtf8Response),
// begin "HTTP/1.1 101" (Not101) and have a first Sec-WebSocket-Accept line
// (MissingAccept) whose trimmed value is accept_key(key) (InvalidAccept).
Result<void, HandshakeError> check_response(std::string_view head, std::string_view key);

}  // namespace vusk::ws
