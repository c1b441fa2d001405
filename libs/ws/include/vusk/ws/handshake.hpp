#pragma once
// The WebSocket upgrade, without I/O: the heads each side writes, the
// accept value, and the checks each side makes of the head it reads. The
// heads are split by the common HTTP/1 head tokenizer; the only fields
// examined are Sec-WebSocket-Key (server) and Sec-WebSocket-Accept
// (client), their names compared without regard to ASCII letter case.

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

// Server side: the value of the first Sec-WebSocket-Key field of a
// complete request head. A head the tokenizer refuses has no key.
Result<std::string, HandshakeError> request_key(std::string_view head);

// Client side: a complete reply head must be UTF-8, have the status line
// HTTP/1.1 101 and a first Sec-WebSocket-Accept field equal to
// accept_key(key).
Result<void, HandshakeError> check_response(std::string_view head, std::string_view key);

}  // namespace vusk::ws
