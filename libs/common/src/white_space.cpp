/*
 * Classifies Unicode white space and trims or splits UTF-8 text on it. Both text helpers walk the
 * text with decode_utf8_at, stepping by each character's length. An invalid byte is never white
 * space, so it stays in the trimmed text or inside a word.
 */
#include "vusk/common/white_space.hpp"

#include "vusk/common/utf8.hpp"

namespace vusk {

// Matches the Unicode White_Space property.
bool is_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t first = text.size();
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Char c = decode_utf8_at(text, pos);
    if (!c.valid || !is_white_space(c.code_point)) {
      if (first == text.size()) first = pos;
      end = pos + c.length;
    }
    pos += c.length;
  }
  // first still equals the size only when every character was white space, which gives an empty
  // view.
  return first == text.size() ? text.substr(0, 0) : text.substr(first, end - first);
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = std::string_view::npos;
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Char c = decode_utf8_at(text, pos);
    if (c.valid && is_white_space(c.code_point)) {
      if (start != std::string_view::npos) words.push_back(text.substr(start, pos - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = pos;
    }
    pos += c.length;
  }
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

}  // namespace vusk
