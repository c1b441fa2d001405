#pragma once
// WebSocket client framing and the upgrade handshake's checks, without I/O.
// Shared by the blocking and the asynchronous WebSocket streams.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vusk/client/error.hpp"

namespace vusk::client::ws {

inline constexpr std::uint8_t kOpContinuation = 0;
inline constexpr std::uint8_t kOpText = 1;
inline constexpr std::uint8_t kOpBinary = 2;
inline constexpr std::uint8_t kOpClose = 8;
inline constexpr std::uint8_t kOpPing = 9;
inline constexpr std::uint8_t kOpPong = 10;

// The largest payload accepted from a server: a frame holds at most 34 MiB
// plus its head of up to 14 bytes. A frame announcing more ends the read.
inline constexpr std::uint64_t kMaxPayload = 35651584;
// The most bytes of an upgrade reply head, its blank line included.
inline constexpr std::size_t kMaxResponseHead = 8193;

// Standard Base64 (RFC 4648 alphabet, "=" padding).
std::string base64_encode(std::string_view bytes);

// Base64 of SHA-1 over `key` and the RFC 6455 GUID.
std::string ws_accept_key(std::string_view key);

// One final masked frame: FIN and `opcode`, the mask bit and the length
// (7 bits, or 126 and 16 bits, or 127 and 64 bits, big-endian), `mask`,
// then the payload XORed with the mask.
std::string frame_bytes_masked(std::uint8_t opcode, std::string_view payload,
                               const std::array<std::uint8_t, 4>& mask);
// The same with a fresh random mask.
std::string frame_bytes_masked(std::uint8_t opcode, std::string_view payload);

// The request head of the upgrade for `host`:`port` with `key`.
std::string upgrade_request(std::string_view host, std::uint16_t port, std::string_view key);

// A fresh key: 16 random bytes in Base64 (24 characters).
std::string make_key();

struct Frame {
  std::uint8_t opcode = 0;
  std::string payload;  // unmasked
  std::size_t size = 0; // bytes the frame took from the buffer
};

// The frame at the front of `rx`; nothing while it is incomplete. FIN and
// the reserved bits are not looked at; masked and unmasked frames are
// accepted. Fails (invalid data) with "WebSocket frame of {} bytes exceeds
// {} bytes" past kMaxPayload.
Result<std::optional<Frame>, IoError> take_frame(std::string_view rx);

// True once `head` (read a byte at a time) ends with CR LF CR LF.
bool head_complete(std::string_view head);

// Checks a complete reply head against the key sent. Failures (invalid
// data): "non-UTF-8 response", "expected 101 Switching Protocols",
// "missing Sec-WebSocket-Accept", "invalid Sec-WebSocket-Accept".
Result<void, IoError> check_upgrade_response(std::string_view head, std::string_view key);

}  // namespace vusk::client::ws
