/*
 * Splits and trims text at Unicode White_Space characters. next_char decodes the text as UTF-8 one
 * character at a time, so multi-byte spaces such as U+3000 are recognised and malformed bytes are
 * never split.
 */
#include "whitespace.hpp"

#include <cstdint>

namespace vusk::vuskd {
namespace {

bool is_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// Length and code point of the character at `pos`; a byte that does not
// start a well-formed sequence counts as one character that is not white
// space, so malformed text is never split inside it.
std::size_t next_char(std::string_view text, std::size_t pos, std::uint32_t& cp) {
  const auto b0 = static_cast<unsigned char>(text[pos]);
  std::size_t len = 1;
  if (b0 >= 0xF0)
    len = 4;
  else if (b0 >= 0xE0)
    len = 3;
  else if (b0 >= 0xC0)
    len = 2;
  // ASCII, a stray continuation byte, or a sequence cut off by the end of the text each count as
  // one character.
  if (len == 1 || pos + len > text.size()) {
    cp = b0 < 0x80 ? b0 : 0xFFFD;
    return 1;
  }
  // 0x7F >> len keeps the lead byte's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for
  // four. For example, E3 80 80 gives 3, then 0xC0, then 0x3000, an ideographic space.
  std::uint32_t value = b0 & (0x7F >> len);
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(text[pos + i]);
    if ((b & 0xC0) != 0x80) {
      cp = 0xFFFD;
      return 1;
    }
    value = (value << 6) | (b & 0x3F);
  }
  cp = value;
  return len;
}

}  // namespace

std::vector<std::string_view> split_whitespace(std::string_view text) {
  std::vector<std::string_view> words;
  // start is npos between words and holds the offset of the current word otherwise, so "a  b"
  // yields "a" and "b", and empty or all-space text yields no words; the views point into text.
  std::size_t start = std::string_view::npos;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::uint32_t cp = 0;
    const std::size_t len = next_char(text, pos, cp);
    if (is_white_space(cp)) {
      if (start != std::string_view::npos) words.push_back(text.substr(start, pos - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = pos;
    }
    pos += len;
  }
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

std::string_view trim_whitespace(std::string_view text) {
  std::size_t first = std::string_view::npos;
  std::size_t end = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::uint32_t cp = 0;
    const std::size_t len = next_char(text, pos, cp);
    if (!is_white_space(cp)) {
      if (first == std::string_view::npos) first = pos;
      end = pos + len;
    }
    pos += len;
  }
  // All-white or empty text gives an empty view at its start.
  if (first == std::string_view::npos) return text.substr(0, 0);
  return text.substr(first, end - first);
}

}  // namespace vusk::vuskd
