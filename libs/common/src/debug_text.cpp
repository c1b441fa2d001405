/*
 * Produces a double-quoted, escaped rendering of arbitrary bytes for display. The input is first
 * passed through lossy_utf8, then walked one code point at a time so that multi-byte characters
 * are copied whole.
 */
#include "vusk/common/debug_text.hpp"

#include <cstdint>
#include <iterator>

#include <fmt/format.h>

#include "vusk/common/utf8.hpp"

namespace vusk {
namespace {

// Code point at `pos`, advancing `pos` past it.
std::uint32_t next_code_point(std::string_view text, std::size_t& pos) {
  const Utf8Char c = decode_utf8_at(text, pos);
  pos += c.length;
  return c.code_point;
}

}  // namespace

std::string debug_quoted(std::string_view raw) {
  const std::string text = lossy_utf8(raw);
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const std::uint32_t cp = next_code_point(text, pos);
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F))
          fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", cp);
        else
          out.append(text, start, pos - start);
    }
  }
  out += '"';
  return out;
}

}  // namespace vusk
