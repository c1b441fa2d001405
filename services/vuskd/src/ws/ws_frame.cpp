/*
 * Handles the server side of the WebSocket handshake and framing: finding the client's key in the
 * request head, building the 101 reply with its accept key, encoding outgoing frames and taking
 * complete incoming frames off the front of a byte buffer.
 */
#include "vusk/vuskd/ws/ws_frame.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "vusk/common/fail.hpp"
#include "vusk/common/utf8.hpp"
#include "vusk/common/white_space.hpp"

namespace vusk::vuskd::ws {
namespace {

constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr std::string_view kKeyPrefix = "sec-websocket-key:";

bool starts_with_folded(std::string_view line, std::string_view lower_prefix) {
  if (line.size() < lower_prefix.size()) return false;
  for (std::size_t i = 0; i < lower_prefix.size(); ++i) {
    char c = line[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_prefix[i]) return false;
  }
  return true;
}

}  // namespace

std::string ws_accept_key(std::string_view key) {
  const std::string input = std::string(key) + std::string(kGuid);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  // The 20 digest bytes need 4 × 7 = 28 base64 characters plus the NUL that EVP_EncodeBlock
  // writes; n is 28, so the NUL is left out of the string.
  unsigned char encoded[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(encoded, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(n));
}

Result<std::string> find_websocket_key(std::string_view head) {
  if (!is_valid_utf8(head)) return fail("non-UTF-8 headers");
  while (!head.empty()) {
    const std::size_t lf = head.find('\n');
    std::string_view line = head.substr(0, lf);
    head = lf == std::string_view::npos ? std::string_view() : head.substr(lf + 1);
    // Lines end at LF, and a CR before it is dropped, so CRLF and bare-LF heads both work; the
    // name must be followed directly by the colon, and the first matching line wins.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (starts_with_folded(line, kKeyPrefix)) {
      return std::string(trim_white_space(line.substr(kKeyPrefix.size())));
    }
  }
  return fail("missing Sec-WebSocket-Key");
}

std::string upgrade_response(std::string_view key) {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " +
         ws_accept_key(key) + "\r\n\r\n";
}

std::string frame_bytes(Opcode opcode, std::string_view payload) {
  std::string out;
  out.reserve(payload.size() + 10);
  // FIN is always set and no mask bit is written, so each call makes one whole unmasked frame.
  out += static_cast<char>(0x80 | static_cast<std::uint8_t>(opcode));
  const std::uint64_t n = payload.size();
  // For example, 300 bytes give 126 then 0x01 0x2C, and 70000 bytes give 127 then eight big-endian
  // bytes; the reserve's extra 10 covers the longest header.
  if (n < 126) {
    out += static_cast<char>(n);
  } else if (n <= 0xFFFF) {
    out += static_cast<char>(126);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n & 0xFF);
  } else {
    out += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xFF);
  }
  out.append(payload);
  return out;
}

Result<std::optional<Frame>> take_frame(std::string& buffer) {
  // An empty optional means more bytes are needed; the buffer is then left untouched.
  if (buffer.size() < 2) return std::optional<Frame>();
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(buffer[i]); };
  const bool masked = (byte(1) & 0x80) != 0;
  std::uint64_t length = byte(1) & 0x7F;
  std::size_t at = 2;
  if (length == 126) {
    if (buffer.size() < 4) return std::optional<Frame>();
    length = (std::uint64_t{byte(2)} << 8) | byte(3);
    at = 4;
  } else if (length == 127) {
    if (buffer.size() < 10) return std::optional<Frame>();
    length = 0;
    for (std::size_t i = 2; i < 10; ++i) length = (length << 8) | byte(i);
    at = 10;
  }
  // Compared before anything is buffered for it.
  if (length > kMaxFramePayload) return fail("WebSocket frame too large");
  std::uint8_t key[4] = {};
  if (masked) {
    if (buffer.size() < at + 4) return std::optional<Frame>();
    for (std::size_t i = 0; i < 4; ++i) key[i] = byte(at + i);
    at += 4;
  }
  // Every path above has already checked that the buffer holds at least at bytes, so the
  // subtraction cannot wrap; a masked 300-byte frame has at = 8 and needs 308 bytes.
  if (buffer.size() - at < length) return std::optional<Frame>();
  Frame frame;
  frame.opcode = byte(0) & 0x0F;
  frame.payload = buffer.substr(at, static_cast<std::size_t>(length));
  if (masked) {
    for (std::size_t i = 0; i < frame.payload.size(); ++i) frame.payload[i] ^= static_cast<char>(key[i % 4]);
  }
  // Removing the consumed bytes leaves the next frame, if any, at the buffer's start.
  buffer.erase(0, at + static_cast<std::size_t>(length));
  return std::optional<Frame>(std::move(frame));
}

}  // namespace vusk::vuskd::ws
