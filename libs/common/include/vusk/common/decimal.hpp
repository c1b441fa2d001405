#pragma once
// The unsigned decimal numbers of length and size texts: digits, optionally
// after one "+"; leading zeros allowed; no "-", blanks or separators.

#include <cstdint>
#include <optional>
#include <string_view>

#include "vusk/common/result.hpp"

namespace vusk {

// Fails (code Invalid) with "cannot parse integer from empty string",
// "invalid digit found in string" or "number too large to fit in target
// type" (for UInt).
template <class UInt>
Result<UInt> parse_decimal(std::string_view text) {
  const auto fail = [](const char* message) {
    return Unexpected(Error(ErrorCode::Invalid, message));
  };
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

// True when `text` has the form of such a number, whatever its size.
inline bool is_decimal_text(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  for (const char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// A port number: such a number of at most 65535.
inline std::optional<std::uint16_t> parse_port(std::string_view text) {
  auto port = parse_decimal<std::uint16_t>(text);
  if (!port) return std::nullopt;
  return *port;
}

}  // namespace vusk
