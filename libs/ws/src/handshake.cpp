/*
 * Builds and checks WebSocket upgrade heads, using OpenSSL's SHA1 and EVP_EncodeBlock for the
 * accept value. request_key and check_response both read fields through first_line_value. It scans
 * a head line by line for one lower-case field prefix, matched without regard to ASCII case, so no
 * other field is looked at. Both functions validate the whole head as UTF-8 first, so a bad byte
 * anywhere is reported before a missing or wrong field.
 */
#include "vusk/ws/handshake.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <optional>

#include <fmt/format.h>

#include "vusk/common/utf8.hpp"

namespace vusk::ws {
namespace {

constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

std::string base64(const unsigned char* bytes, std::size_t size) {
  // Base64 takes 4 characters per started 3-byte group: the 20 digest bytes give 4 * 7 = 28, and
  // 16 random bytes give 24.
  std::string out(4 * ((size + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes, static_cast<int>(size));
  // The string keeps exactly the character count EVP_EncodeBlock reports, padding included.
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// `lower` must already be lower case; only the line's letters A to Z are folded, so every other
// byte must match exactly.
bool starts_with_lower(std::string_view line, std::string_view lower) {
  if (line.size() < lower.size()) return false;
  for (std::size_t i = 0; i < lower.size(); ++i) {
    char c = line[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view kBlank = " \t\r\n\v\f";
  const std::size_t first = text.find_first_not_of(kBlank);
  // An empty or all-blank value trims to an empty view; the substr below would otherwise start at
  // npos.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

// The rest, trimmed, of the first line of `head` whose ASCII lower-case
// form begins with `lower_prefix` (a field name and its colon). Lines end
// at LF; one CR before the LF is not part of the line. Nothing else of the
// head is looked at.
std::optional<std::string_view> first_line_value(std::string_view head,
                                                 std::string_view lower_prefix) {
  while (!head.empty()) {
    const std::size_t lf = head.find('\n');
    std::string_view line = head.substr(0, lf);
    // The CR is stripped only when an LF follows it, so a last line without an LF keeps its CR
    // here; trim() removes it from the value anyway.
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    // A blank before the colon, as in "Sec-WebSocket-Key :", fails the prefix match, so such a
    // line counts as missing.
    if (starts_with_lower(line, lower_prefix)) return trim(line.substr(lower_prefix.size()));
    // A line without an LF is the last one, so nothing is left to scan.
    if (lf == std::string_view::npos) break;
    head.remove_prefix(lf + 1);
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
  // Reached only for a value outside the enumerators, such as one cast from an integer; it falls
  // back to the MissingKey text.
  return "missing Sec-WebSocket-Key";
}

std::string accept_key(std::string_view key) {
  std::string input(key);
  // The key is hashed exactly as given, neither trimmed nor decoded.
  input += kGuid;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  return base64(digest, sizeof digest);
}

std::string key_text(const std::array<std::uint8_t, 16>& random) {
  return base64(random.data(), random.size());
}

// Only the ending is checked, which suits a head grown one byte at a time; a head ending in a bare
// LF LF is never complete by this test.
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
  // The encoding check comes first, so a non-UTF-8 head reports NonUtf8Request even when it has no
  // key line.
  if (!is_valid_utf8(head)) return Unexpected(HandshakeError::NonUtf8Request);
  const auto key = first_line_value(head, "sec-websocket-key:");
  if (!key) return Unexpected(HandshakeError::MissingKey);
  return std::string(*key);
}

Result<void, HandshakeError> check_response(std::string_view head, std::string_view key) {
  if (!is_valid_utf8(head)) return Unexpected(HandshakeError::NonUtf8Response);
  // Only the first twelve bytes are compared, so a status such as "1010" also passes.
  if (!head.starts_with("HTTP/1.1 101")) return Unexpected(HandshakeError::Not101);
  const auto accept = first_line_value(head, "sec-websocket-accept:");
  if (!accept) return Unexpected(HandshakeError::MissingAccept);
  // The trimmed value must equal the computed one exactly, letter case included; e.g. "x" fails
  // with InvalidAccept.
  if (*accept != accept_key(key)) return Unexpected(HandshakeError::InvalidAccept);
  return {};
}

}  // namespace vusk::ws
