/*
 * Converts between lowercase hex and bytes for known-answer tests; array_of fills a fixed-size
 * array from hex.
 */
#pragma once
// Hex helpers for the tests' known answers.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vusk/common/bytes.hpp"

namespace vusk::quib::test {

inline std::vector<std::uint8_t> unhex(std::string_view text) {
  std::vector<std::uint8_t> out;
  // Only digits and lowercase a–f decode correctly.
  auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  // A trailing odd digit is dropped: "abc" yields the single byte 0xab.
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(nibble(text[i]) << 4 | nibble(text[i + 1])));
  return out;
}

inline std::string hex(ByteSpan bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

template <class A>
A array_of(std::string_view text) {
  A out{};
  const auto bytes = unhex(text);
  // Extra hex is ignored and missing bytes stay zero; 32 hex digits fill only the first 16 bytes
  // of a Bytes32.
  for (std::size_t i = 0; i < out.size() && i < bytes.size(); ++i) out[i] = bytes[i];
  return out;
}

}  // namespace vusk::quib::test
