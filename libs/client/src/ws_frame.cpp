#include "vusk/client/ws_frame.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <fmt/format.h>

#include "vusk/client/random.hpp"
#include "vusk/common/utf8.hpp"

namespace vusk::client::ws {
namespace {

constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

IoError invalid(std::string text) { return IoError::make(IoKind::InvalidData, std::move(text)); }

std::string_view trim(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string ws_accept_key(std::string_view key) {
  std::string input(key);
  input += kGuid;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  return base64_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::string frame_bytes_masked(std::uint8_t opcode, std::string_view payload,
                               const std::array<std::uint8_t, 4>& mask) {
  std::string out;
  out.reserve(payload.size() + 14);
  out.push_back(static_cast<char>(0x80 | (opcode & 0x0f)));
  const std::uint64_t len = payload.size();
  if (len <= 125) {
    out.push_back(static_cast<char>(0x80 | len));
  } else if (len <= 0xffff) {
    out.push_back(static_cast<char>(0x80 | 126));
    out.push_back(static_cast<char>(len >> 8));
    out.push_back(static_cast<char>(len & 0xff));
  } else {
    out.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((len >> shift) & 0xff));
  }
  for (const std::uint8_t b : mask) out.push_back(static_cast<char>(b));
  const std::size_t start = out.size();
  out.append(payload);
  for (std::size_t i = 0; i < payload.size(); ++i) out[start + i] = static_cast<char>(out[start + i] ^ mask[i % 4]);
  return out;
}

std::string frame_bytes_masked(std::uint8_t opcode, std::string_view payload) {
  std::array<std::uint8_t, 4> mask{};
  internal::rand_bytes(mask);
  return frame_bytes_masked(opcode, payload, mask);
}

std::string upgrade_request(std::string_view host, std::uint16_t port, std::string_view key) {
  return fmt::format(
      "GET / HTTP/1.1\r\nHost: {}:{}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: {}\r\nSec-WebSocket-Version: 13\r\n\r\n",
      host, port, key);
}

std::string make_key() {
  std::array<std::uint8_t, 16> raw{};
  internal::rand_bytes(raw);
  return base64_encode(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
}

Result<std::optional<Frame>, IoError> take_frame(std::string_view rx) {
  if (rx.size() < 2) return std::optional<Frame>();
  const auto b0 = static_cast<std::uint8_t>(rx[0]);
  const auto b1 = static_cast<std::uint8_t>(rx[1]);
  std::size_t pos = 2;
  std::uint64_t len = b1 & 0x7f;
  if (len == 126) {
    if (rx.size() < 4) return std::optional<Frame>();
    len = (std::uint64_t{static_cast<std::uint8_t>(rx[2])} << 8) | static_cast<std::uint8_t>(rx[3]);
    pos = 4;
  } else if (len == 127) {
    if (rx.size() < 10) return std::optional<Frame>();
    len = 0;
    for (std::size_t i = 2; i < 10; ++i) len = (len << 8) | static_cast<std::uint8_t>(rx[i]);
    pos = 10;
  }
  if (len > kMaxPayload) {
    return Unexpected(invalid(fmt::format("WebSocket frame of {} bytes exceeds {} bytes", len, kMaxPayload)));
  }
  const bool masked = (b1 & 0x80) != 0;
  std::array<std::uint8_t, 4> mask{};
  if (masked) {
    if (rx.size() < pos + 4) return std::optional<Frame>();
    for (std::size_t i = 0; i < 4; ++i) mask[i] = static_cast<std::uint8_t>(rx[pos + i]);
    pos += 4;
  }
  if (rx.size() - pos < len) return std::optional<Frame>();
  Frame frame;
  frame.opcode = b0 & 0x0f;
  frame.payload.assign(rx.substr(pos, static_cast<std::size_t>(len)));
  if (masked) {
    for (std::size_t i = 0; i < frame.payload.size(); ++i) {
      frame.payload[i] = static_cast<char>(frame.payload[i] ^ mask[i % 4]);
    }
  }
  frame.size = pos + static_cast<std::size_t>(len);
  return std::optional<Frame>(std::move(frame));
}

bool head_complete(std::string_view head) { return head.size() >= 4 && head.ends_with("\r\n\r\n"); }

Result<void, IoError> check_upgrade_response(std::string_view head, std::string_view key) {
  if (!is_valid_utf8(head)) return Unexpected(invalid("non-UTF-8 response"));
  if (!head.starts_with("HTTP/1.1 101")) return Unexpected(invalid("expected 101 Switching Protocols"));
  constexpr std::string_view kName = "sec-websocket-accept:";
  std::optional<std::string_view> accept;
  std::size_t start = 0;
  while (start < head.size()) {
    std::size_t end = head.find('\n', start);
    if (end == std::string_view::npos) end = head.size();
    std::string_view line = head.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    start = end + 1;
    if (line.size() < kName.size()) continue;
    bool match = true;
    for (std::size_t i = 0; i < kName.size() && match; ++i) match = lower(line[i]) == kName[i];
    if (match) {
      accept = trim(line.substr(kName.size()));
      break;
    }
  }
  if (!accept) return Unexpected(invalid("missing Sec-WebSocket-Accept"));
  if (*accept != ws_accept_key(key)) return Unexpected(invalid("invalid Sec-WebSocket-Accept"));
  return {};
}

}  // namespace vusk::client::ws
