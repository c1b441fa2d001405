/*
 * Provides the client-side helpers for WebSocket framing and the upgrade handshake. Frames sent by
 * the client are masked with fresh random bytes, the handshake key is drawn from 16 random bytes,
 * and frame, close and handshake failures are turned into IoError values for the stream code.
 */
#include "vusk/client/ws_frame.hpp"

#include <array>

#include <fmt/format.h>

#include "vusk/client/random.hpp"

namespace vusk::client::ws {

// Each frame draws a new random mask.
std::string frame_bytes_masked(std::uint8_t opcode, std::string_view payload) {
  vusk::ws::Mask mask{};
  internal::rand_bytes(mask);
  return vusk::ws::encode_frame(opcode, payload, mask);
}

std::string make_key() {
  std::array<std::uint8_t, 16> raw{};
  internal::rand_bytes(raw);
  return vusk::ws::key_text(raw);
}

// Reports the refused frame's length alongside the kMaxPayload limit.
IoError frame_too_large(const vusk::ws::FrameTooLarge& refused) {
  return IoError::make(IoKind::InvalidData, fmt::format("WebSocket frame of {} bytes exceeds {} bytes",
                                                        refused.length, vusk::ws::kMaxPayload));
}

IoError closed() { return IoError::make(IoKind::ConnectionAborted, "WebSocket closed"); }

// A handshake failure becomes InvalidData, carrying the handshake's own error text.
Result<void, IoError> check_upgrade_response(std::string_view head, std::string_view key) {
  auto checked = vusk::ws::check_response(head, key);
  if (!checked) {
    return Unexpected(IoError::make(IoKind::InvalidData,
                                    std::string(vusk::ws::handshake_error_text(checked.error()))));
  }
  return {};
}

}  // namespace vusk::client::ws
