/*
 * Checks, decodes, encodes and repairs UTF-8 under strict rules that refuse overlong forms,
 * surrogates and code points above U+10FFFF. find_utf8_fault scans from an offset and reports the
 * first bad sequence. is_valid_utf8 and utf8_error use it once, and lossy_utf8 resumes it after
 * each fault. decode_utf8_at applies the same byte ranges at one position and gives U+FFFD with
 * length 1 on failure, so a caller stepping by length always moves forward.
 */
#include "vusk/common/utf8.hpp"

#include <cstddef>

#include <fmt/format.h>

namespace vusk {
namespace {

// Where the first bad sequence starts and how long it is; `length` 0 means
// the text ends inside a sequence that was good so far.
struct Utf8Fault {
  std::size_t index;
  std::size_t length;
};

// Finds the first fault at or after `from`; false when there is none.
// Overlong forms, surrogates and code points above U+10FFFF are faults.
bool find_utf8_fault(std::string_view text, std::size_t from, Utf8Fault& fault) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = from;
  while (i < n) {
    const unsigned char b = p[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    // lo and hi bound only the first continuation byte: E0 needs A0 or more (no overlong form), ED
    // at most 9F (no surrogates D800–DFFF), F0 at least 90 (no overlong form) and F4 at most 8F
    // (nothing past U+10FFFF).
    std::size_t extra = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      extra = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      extra = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      extra = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      // Bytes 80–C1 and F5–FF never start a sequence: a stray continuation, an overlong two-byte
      // lead, or past the Unicode range.
      fault = {i, 1};
      return true;
    }
    for (std::size_t k = 1; k <= extra; ++k) {
      if (i + k >= n) {
        fault = {i, 0};
        return true;
      }
      const unsigned char c = p[i + k];
      const bool ok = k == 1 ? (c >= lo && c <= hi) : (c & 0xC0) == 0x80;
      if (!ok) {
        // The length covers the lead and the good bytes before the bad one, so "E2 41" gives
        // length 1 and lossy_utf8 keeps the 41.
        fault = {i, k};
        return true;
      }
    }
    i += extra + 1;
  }
  return false;
}

}  // namespace

Utf8Char decode_utf8_at(std::string_view text, std::size_t pos) {
  // Every failure consumes one byte, so a scan resumes at the next byte.
  constexpr Utf8Char kInvalid{0xFFFD, 1, false};
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b = byte(pos);
  if (b < 0x80) return {b, 1, true};
  std::size_t extra = 0;
  std::uint32_t cp = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    extra = 1;
    cp = b & 0x1Fu;
  } else if (b >= 0xE0 && b <= 0xEF) {
    extra = 2;
    cp = b & 0x0Fu;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    extra = 3;
    cp = b & 0x07u;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return kInvalid;
  }
  // Requires pos < size; at least extra bytes must follow pos, e.g. E2 with one byte after it
  // gives 2 <= 2 and is invalid.
  if (text.size() - pos <= extra) return kInvalid;
  for (std::size_t k = 1; k <= extra; ++k) {
    const unsigned char c = byte(pos + k);
    const bool ok = k == 1 ? (c >= lo && c <= hi) : (c & 0xC0) == 0x80;
    if (!ok) return kInvalid;
    // Each continuation byte adds 6 bits: E3 80 80 gives 3, then 0xC0, then 0x3000.
    cp = (cp << 6) | (c & 0x3Fu);
  }
  return {cp, extra + 1, true};
}

// cp must be at most 0x10FFFF; the branch is chosen by the bits cp needs, e.g. 0xA0 becomes C2 A0.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_valid_utf8(std::string_view text) {
  Utf8Fault fault{};
  return !find_utf8_fault(text, 0, fault);
}

std::string utf8_error(std::string_view text) {
  Utf8Fault fault{};
  if (!find_utf8_fault(text, 0, fault)) return {};
  if (fault.length == 0)
    return fmt::format("incomplete utf-8 byte sequence from index {}", fault.index);
  return fmt::format("invalid utf-8 sequence of {} bytes from index {}", fault.length, fault.index);
}

std::string lossy_utf8(std::string_view text) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  Utf8Fault fault{};
  // The good run before each fault is copied, then one U+FFFD stands for the bad bytes, e.g.
  // "a\xFF" becomes "a" plus the replacement.
  while (find_utf8_fault(text, at, fault)) {
    out.append(text.substr(at, fault.index - at));
    out.append(kReplacement);
    if (fault.length == 0) return out;  // the rest is one cut-off sequence
    at = fault.index + fault.length;
  }
  out.append(text.substr(at));
  return out;
}

// The byte is taken as a code point from 0 to 255, so 0xE9 becomes the valid pair C3 A9 rather
// than a lone invalid byte.
std::string byte_as_char(char byte) {
  std::string shown;
  append_utf8(shown, static_cast<unsigned char>(byte));
  return shown;
}

}  // namespace vusk
