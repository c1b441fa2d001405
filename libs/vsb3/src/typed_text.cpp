/*
 * Turns a type character and 32 bytes into 48-character text (type, '.', 43 b64a characters,
 * '.H3') and parses such text back into the type and bytes. Encoding treats a type outside B, P,
 * S, V and & as a fatal error and aborts, while decoding returns an error for the first check that
 * fails.
 */
#include "vusk/vsb3/typed_text.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "vusk/common/utf8.hpp"
#include "vusk/vsb3/b64a.hpp"

namespace vusk::vsb3 {
namespace {

constexpr std::size_t kBodySize = 43;  // b64a text of 32 bytes
// 32 bytes are 256 bits; at 6 bits a character that needs 42.67 characters, rounded up to 43.
static_assert(b64a_encoded_size(32) == kBodySize);
static_assert(2 + kBodySize + 3 == kTypedTextSize);

// The byte is shown as the character of the same number (U+0000..U+00FF),
// so the message stays valid UTF-8 whatever the byte.
std::string invalid_type_message(char type) {
  return fmt::format("Invalid type char '{}': must be one of B, P, S, V, &", byte_as_char(type));
}

}  // namespace

std::string t_b64a_h3_encode(char type, const Bytes32& bytes) {
  if (!is_typed_text_type(type)) {
    std::fprintf(stderr, "%s\n", invalid_type_message(type).c_str());
    std::abort();
  }
  // Built full size first, so the body and suffix below overwrite the placeholder characters in
  // place.
  std::string text(kTypedTextSize, '\0');
  text[0] = type;
  text[1] = '.';
  (void)b64a_encode_into(bytes, std::span<char>(text).subspan(2, kBodySize));
  text.replace(2 + kBodySize, 3, ".H3");
  return text;
}

Vsb3Result<TypedText> t_b64a_h3_decode(std::string_view text) {
  // Checks run in a fixed order: length, type, dot, suffix, UTF-8, then the b64a body; the caller
  // sees the earliest failure.
  if (text.size() != kTypedTextSize)
    return Unexpected(
        Vsb3Error::invalid_input_size(fmt::format("Expected 48 chars, got {}", text.size())));
  const char type = text[0];
  if (!is_typed_text_type(type))
    return Unexpected(Vsb3Error::invalid_input_size(invalid_type_message(type)));
  if (text[1] != '.')
    return Unexpected(Vsb3Error::invalid_input_size("Expected '.' after type char"));
  if (text.substr(2 + kBodySize) != ".H3")
    return Unexpected(Vsb3Error::invalid_input_size("Expected '.H3' suffix"));
  const std::string_view body = text.substr(2, kBodySize);
  if (!vusk::is_valid_utf8(body))
    return Unexpected(Vsb3Error::invalid_input_size("Invalid UTF-8 in B64A section"));

  TypedText result{type, {}};
  auto decoded = b64a_decode_into(body, result.bytes);
  if (!decoded) return Unexpected(std::move(decoded).error());
  return result;
}

}  // namespace vusk::vsb3
