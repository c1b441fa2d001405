/*
 * Encodes and decodes single WebSocket frames over plain strings, with no state shared between
 * calls. encode_frame writes the head byte by byte into a buffer reserved for the payload plus the
 * longest head, then masks the copied payload in place. decode_frame reads the same layout back.
 * It returns an empty optional while any part (length, mask key, payload) is still incomplete, and
 * an error only when the announced length passes kMaxPayload. It can therefore be retried on a
 * growing buffer until it yields a frame.
 */
#include "vusk/ws/frame.hpp"

namespace vusk::ws {

std::string encode_frame(std::uint8_t opcode, std::string_view payload,
                         const std::optional<Mask>& mask) {
  // The mask flag is OR-ed into each of the three length forms below.
  const char mask_bit = mask ? '\x80' : '\0';
  std::string out;
  out.reserve(payload.size() + kMaxFrameHead);
  // The opcode is kept to its low 4 bits so it cannot spill into the reserved bits; FIN (0x80) is
  // always set.
  out.push_back(static_cast<char>(0x80 | (opcode & 0x0f)));
  const std::uint64_t n = payload.size();
  if (n <= 125) {
    out.push_back(static_cast<char>(mask_bit | static_cast<char>(n)));
  } else if (n <= 0xffff) {
    out.push_back(static_cast<char>(mask_bit | 126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xff));
  } else {
    out.push_back(static_cast<char>(mask_bit | 127));
    // The 64-bit length is written most significant byte first: 65536 gives 00 00 00 00 00 01 00
    // 00.
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
  }
  if (!mask) {
    out.append(payload);
    return out;
  }
  for (const std::uint8_t b : *mask) out.push_back(static_cast<char>(b));
  const std::size_t start = out.size();
  out.append(payload);
  // Byte i is XORed with key byte i % 4, so a 5-byte payload uses key bytes 0, 1, 2, 3, 0.
  for (std::size_t i = 0; i < payload.size(); ++i) out[start + i] = static_cast<char>(out[start + i] ^ (*mask)[i % 4]);
  return out;
}

Result<std::optional<Frame>, FrameTooLarge> decode_frame(std::string_view bytes) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  if (bytes.size() < 2) return std::optional<Frame>();
  std::uint64_t length = byte(1) & 0x7f;
  std::size_t at = 2;
  if (length == 126) {
    if (bytes.size() < 4) return std::optional<Frame>();
    length = (std::uint64_t{byte(2)} << 8) | byte(3);
    at = 4;
  } else if (length == 127) {
    if (bytes.size() < 10) return std::optional<Frame>();
    length = 0;
    for (std::size_t i = 2; i < 10; ++i) length = (length << 8) | byte(i);
    at = 10;
  }
  // Checked before anything is buffered for it.
  if (length > kMaxPayload) return Unexpected(FrameTooLarge{length});
  Mask key{};
  const bool masked = (byte(1) & 0x80) != 0;
  if (masked) {
    if (bytes.size() < at + 4) return std::optional<Frame>();
    for (std::size_t i = 0; i < 4; ++i) key[i] = byte(at + i);
    at += 4;
  }
  // Every path that reaches this has at no greater than bytes.size(), so the difference is the
  // count of bytes after the head.
  if (bytes.size() - at < length) return std::optional<Frame>();
  Frame frame;
  frame.opcode = byte(0) & 0x0f;
  frame.payload.assign(bytes.substr(at, static_cast<std::size_t>(length)));
  if (masked) {
    for (std::size_t i = 0; i < frame.payload.size(); ++i) frame.payload[i] = static_cast<char>(frame.payload[i] ^ key[i % 4]);
  }
  // Only the head and the payload are counted, so bytes of a following frame stay for the caller:
  // an unmasked 3-byte payload gives 2 + 3 = 5.
  frame.size = at + static_cast<std::size_t>(length);
  return std::optional<Frame>(std::move(frame));
}

}  // namespace vusk::ws
