#pragma once
// The client's side of the WebSocket codec: frames masked with a fresh
// random mask, the random key, and the codec's refusals as the client's
// I/O errors. Shared by the blocking and the asynchronous WebSocket
// streams.

#include <cstdint>
#include <string>
#include <string_view>

#include "vusk/client/error.hpp"
#include "vusk/ws/frame.hpp"
#include "vusk/ws/handshake.hpp"

namespace vusk::client::ws {

using vusk::ws::kOpBinary;
using vusk::ws::kOpClose;
using vusk::ws::kOpPing;
using vusk::ws::kOpPong;
using vusk::ws::kOpText;

// One final frame with a fresh random mask.
std::string frame_bytes_masked(std::uint8_t opcode, std::string_view payload);

// A fresh key: 16 random bytes in Base64 (24 characters).
std::string make_key();

// A frame announced past the codec's bound (invalid data): "WebSocket
// frame of {} bytes exceeds {} bytes".
IoError frame_too_large(const vusk::ws::FrameTooLarge& refused);

// A close frame from the server (connection aborted): "WebSocket closed".
IoError closed();

// Checks a complete reply head against the key sent. Failures (invalid
// data): "non-UTF-8 response", "expected 101 Switching Protocols",
// "missing Sec-WebSocket-Accept", "invalid Sec-WebSocket-Accept".
Result<void, IoError> check_upgrade_response(std::string_view head, std::string_view key);

}  // namespace vusk::client::ws
