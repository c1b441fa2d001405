#include "vusk/common/debug_text.hpp"

#include <cstdint>
#include <iterator>

#include <fmt/format.h>

#include "vusk/common/utf8.hpp"

namespace vusk {
namespace {

// Code point at `pos` of valid UTF-8, advancing `pos` past it.
std::uint32_t next_code_point(std::string_view text, std::size_t& pos) {
  const auto b0 = static_cast<unsigned char>(text[pos]);
  std::size_t len = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
  std::uint32_t cp = len == 1 ? b0 : (b0 & (0x7Fu >> len));
  for (std::size_t i = 1; i < len; ++i) cp = (cp << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3Fu);
  pos += len;
  return cp;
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
