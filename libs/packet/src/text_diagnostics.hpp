#pragma once
// Small text helpers for error messages and log records: how a bad UTF-8
// sequence is described, how raw bytes are shown as text, and the one
// decimal parser of the length headers.

#include <cstdint>
#include <string>
#include <string_view>

#include "vusk/common/result.hpp"

namespace vusk::packet::detail {

// Describes the first invalid UTF-8 sequence of `text`, e.g.
// "invalid utf-8 sequence of 1 bytes from index 3" or "incomplete utf-8
// byte sequence from index 7". Empty when `text` is valid.
std::string utf8_error(std::string_view text);

// `text` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view text);

// One byte shown as the character of the same number (U+0000..U+00FF), so
// that any byte gives valid UTF-8.
std::string byte_as_char(char byte);

// An unsigned decimal number: digits, optionally after one "+"; leading
// zeros allowed. Fails with "cannot parse integer from empty string",
// "invalid digit found in string" or "number too large to fit in target
// type" (for UInt).
template <class UInt>
Result<UInt> parse_decimal(std::string_view text) {
  if (text.empty()) return fail("cannot parse integer from empty string");
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return fail("invalid digit found in string");
  constexpr UInt kMax = ~UInt{0};
  UInt value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return fail("invalid digit found in string");
    const auto digit = static_cast<UInt>(c - '0');
    if (value > (kMax - digit) / 10) return fail("number too large to fit in target type");
    value = value * 10 + digit;
  }
  return value;
}

// Wide enough that a declared length which no buffer can hold still parses
// and is refused as too long rather than as malformed.
using WideLength = unsigned __int128;

}  // namespace vusk::packet::detail
