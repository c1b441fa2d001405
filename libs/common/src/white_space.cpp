#include "vusk/common/white_space.hpp"

#include <cstdint>

namespace vusk {
namespace {

bool is_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// Length and code point of the character at `pos`; a malformed sequence
// (overlong forms included) is one byte that is not white space.
std::size_t next_char(std::string_view text, std::size_t pos, std::uint32_t& cp) {
  const auto b0 = static_cast<unsigned char>(text[pos]);
  const std::size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 1;
  cp = b0 < 0x80 ? b0 : 0xFFFD;
  if (len == 1 || pos + len > text.size()) return 1;
  std::uint32_t value = b0 & (0x7Fu >> len);
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(text[pos + i]);
    if ((b & 0xC0) != 0x80) return 1;
    value = (value << 6) | (b & 0x3Fu);
  }
  constexpr std::uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  if (b0 >= 0xF5 || value < kLeast[len]) return 1;
  cp = value;
  return len;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  std::size_t first = text.size();
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    std::uint32_t cp = 0;
    const std::size_t len = next_char(text, pos, cp);
    if (!is_white_space(cp)) {
      if (first == text.size()) first = pos;
      end = pos + len;
    }
    pos += len;
  }
  return first == text.size() ? text.substr(0, 0) : text.substr(first, end - first);
}

}  // namespace vusk
