#include "vusk/ws/handshake.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <optional>
#include <vector>

#include <fmt/format.h>

#include "vusk/common/http_head.hpp"
#include "vusk/common/utf8.hpp"

namespace vusk::ws {
namespace {

constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

std::string base64(const unsigned char* bytes, std::size_t size) {
  std::string out(4 * ((size + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

bool same_name(std::string_view name, std::string_view lower) {
  if (name.size() != lower.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// Every field of a head can be held: none is shorter than "a:" and its
// line end.
std::vector<http::HeadField> slots_for(std::string_view head) {
  return std::vector<http::HeadField>(head.size() / 3 + 1);
}

std::optional<std::string_view> first_field(std::span<const http::HeadField> fields,
                                            std::string_view lower_name) {
  for (const http::HeadField& field : fields) {
    if (same_name(field.name, lower_name)) return field.value;
  }
  return std::nullopt;
}

}  // namespace

std::string_view handshake_error_text(HandshakeError error) {
  switch (error) {
    case HandshakeError::NonUtf8Request: return "non-UTF-8 headers";
    case HandshakeError::MissingKey: return "missing Sec-WebSocket-Key";
    case HandshakeError::NonUtf8Response: return "non-UTF-8 response";
    case HandshakeError::Not101: return "expected 101 Switching Protocols";
    case HandshakeError::MissingAccept: return "missing Sec-WebSocket-Accept";
    case HandshakeError::InvalidAccept: return "invalid Sec-WebSocket-Accept";
  }
  return "missing Sec-WebSocket-Key";
}

std::string accept_key(std::string_view key) {
  std::string input(key);
  input += kGuid;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  return base64(digest, sizeof digest);
}

std::string key_text(const std::array<std::uint8_t, 16>& random) {
  return base64(random.data(), random.size());
}

bool head_complete(std::string_view head) { return head.ends_with("\r\n\r\n"); }

std::string upgrade_request(std::string_view host, std::uint16_t port, std::string_view key) {
  return fmt::format(
      "GET / HTTP/1.1\r\nHost: {}:{}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: {}\r\nSec-WebSocket-Version: 13\r\n\r\n",
      host, port, key);
}

std::string upgrade_response(std::string_view key) {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " +
         accept_key(key) + "\r\n\r\n";
}

Result<std::string, HandshakeError> request_key(std::string_view head) {
  if (!is_valid_utf8(head)) return Unexpected(HandshakeError::NonUtf8Request);
  std::vector<http::HeadField> slots = slots_for(head);
  const auto parsed = http::parse_request_head(head, slots);
  if (!parsed || !*parsed) return Unexpected(HandshakeError::MissingKey);
  const auto key = first_field(std::span(slots).first((*parsed)->field_count), "sec-websocket-key");
  if (!key) return Unexpected(HandshakeError::MissingKey);
  return std::string(*key);
}

Result<void, HandshakeError> check_response(std::string_view head, std::string_view key) {
  if (!is_valid_utf8(head)) return Unexpected(HandshakeError::NonUtf8Response);
  // The status line alone first, so that a bad field after a wrong status
  // still reads as the wrong status.
  const std::size_t lf = head.find('\n');
  const std::string status_line =
      std::string(head.substr(0, lf == std::string_view::npos ? head.size() : lf + 1)) + "\n";
  const auto status = http::parse_response_head(status_line, {});
  if (!status || !*status || (*status)->minor_version != 1 || (*status)->status != 101) {
    return Unexpected(HandshakeError::Not101);
  }
  std::vector<http::HeadField> slots = slots_for(head);
  const auto parsed = http::parse_response_head(head, slots);
  if (!parsed || !*parsed) return Unexpected(HandshakeError::MissingAccept);
  const auto accept = first_field(std::span(slots).first((*parsed)->field_count), "sec-websocket-accept");
  if (!accept) return Unexpected(HandshakeError::MissingAccept);
  if (*accept != accept_key(key)) return Unexpected(HandshakeError::InvalidAccept);
  return {};
}

}  // namespace vusk::ws
