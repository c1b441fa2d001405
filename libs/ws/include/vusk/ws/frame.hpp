#pragma once
// WebSocket frames (RFC 6455), without I/O: building one final frame,
// masked or not, and taking one whole frame from the front of received
// bytes. FIN and the reserved bits are not looked at; masked and unmasked
// frames are both read.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vusk/common/result.hpp"
#include "vusk/packet/limits.hpp"

namespace vusk::ws {

inline constexpr std::uint8_t kOpContinuation = 0;
inline constexpr std::uint8_t kOpText = 1;
inline constexpr std::uint8_t kOpBinary = 2;
inline constexpr std::uint8_t kOpClose = 8;
inline constexpr std::uint8_t kOpPing = 9;
inline constexpr std::uint8_t kOpPong = 10;

// The largest payload read: a packet's limits plus room. A frame that
// announces more is refused before any of it is buffered.
inline constexpr std::uint64_t kMaxPayload = packet::kMaxNullData;
// The longest frame head: 2 bytes, a 64-bit length and a mask key.
inline constexpr std::size_t kMaxFrameHead = 14;

using Mask = std::array<std::uint8_t, 4>;

// One final frame: FIN and `opcode`, the length (7 bits, or 126 and 16
// bits, or 127 and 64 bits, big-endian), then the payload; with `mask`
// the mask bit is set, the key follows the length and the payload is
// XORed with it.
std::string encode_frame(std::uint8_t opcode, std::string_view payload,
                         const std::optional<Mask>& mask = std::nullopt);

struct Frame {
  std::uint8_t opcode = 0;
  std::string payload;   // unmasked
  std::size_t size = 0;  // bytes the frame took from the front
};

// The announced payload length of a refused frame.
struct FrameTooLarge {
  std::uint64_t length = 0;
};

// The frame at the front of `bytes`; nothing while it is incomplete.
Result<std::optional<Frame>, FrameTooLarge> decode_frame(std::string_view bytes);

}  // namespace vusk::ws
