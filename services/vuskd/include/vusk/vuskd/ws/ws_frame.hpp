#pragma once
// WebSocket carriage of the session protocol (RFC 6455), the pure part:
// the upgrade head, the accept value and frame building and parsing.
// Client frames may be masked or not; the daemon's frames are unmasked
// binary frames, one per write.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vusk/common/result.hpp"

namespace vusk::vuskd::ws {

// A request head that reaches this size without its blank line is refused.
inline constexpr std::size_t kMaxHeadBytes = 8192;
// The largest frame payload read: a packet's limits plus room; a larger
// announced frame ends the connection instead of being buffered.
inline constexpr std::uint64_t kMaxFramePayload = 34ull * 1024 * 1024;

enum class Opcode : std::uint8_t {
  Continuation = 0,
  Text = 1,
  Binary = 2,
  Close = 8,
  Ping = 9,
  Pong = 10
};

// Base64(SHA-1(key + RFC 6455 GUID)).
std::string ws_accept_key(std::string_view key);

// The key of the first line that starts, in any letter case, with
// "sec-websocket-key:", trimmed. Fails: "non-UTF-8 headers",
// "missing Sec-WebSocket-Key".
Result<std::string> find_websocket_key(std::string_view head);

// The 101 response for `key`.
std::string upgrade_response(std::string_view key);

// One final unmasked frame.
std::string frame_bytes(Opcode opcode, std::string_view payload);

struct Frame {
  std::uint8_t opcode = 0;
  std::string payload;  // unmasked
};

// Takes one whole frame from the front of `buffer` (removing it); nothing
// when more bytes are needed. Fails with "WebSocket frame too large" when
// the announced payload exceeds kMaxFramePayload.
Result<std::optional<Frame>> take_frame(std::string& buffer);

}  // namespace vusk::vuskd::ws
