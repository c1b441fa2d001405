/*
 * Scans text for keys that begin with "&." at the start of a word. Each key is replaced by a fixed
 * placeholder, and the rest of its bytes are dropped up to a space, control byte, slash, bar or
 * quote.
 */
#include "vusk/common/redact.hpp"

namespace vusk {
namespace {

constexpr std::string_view kKeyStart = "&.";
constexpr std::string_view kShown = "&.<redacted>";

bool is_key_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         c == '_' || c == '~' || c == '.';
}

bool ends_key(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte <= 0x20 || byte == 0x7F || c == '/' || c == '|' || c == '\'' || c == '"';
}

}  // namespace

std::string redact_secrets(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    // A key counts only when the byte before it is not a key character, so "a&.x" is left alone.
    const bool starts_word = i == 0 || !is_key_char(text[i - 1]);
    if (starts_word && text.substr(i).starts_with(kKeyStart)) {
      out += kShown;
      i += kKeyStart.size();
      while (i < text.size() && !ends_key(text[i])) ++i;
      continue;
    }
    out += text[i++];
  }
  return out;
}

}  // namespace vusk
