#pragma once
// b64a: the text alphabet of every hash, key and signature.
//
// Alphabet "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz~"
// (ASCII order, so texts of equal length sort like their bytes). Bits are
// taken most significant first in groups of six; no padding characters: n
// bytes give exactly ceil(8n/6) characters. Every byte string has exactly
// one accepted text: the decoder refuses non-zero filler bits.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "vusk/common/bytes.hpp"
#include "vusk/vsb3/vsb3_error.hpp"

namespace vusk::vsb3 {

// Number of characters of the text of `byte_count` bytes.
constexpr std::size_t b64a_encoded_size(std::size_t byte_count) {
  constexpr std::size_t kTail[3] = {0, 2, 3};
  return byte_count / 3 * 4 + kTail[byte_count % 3];
}

// Number of bytes a text of `char_count` characters decodes to, floor(6L/8).
constexpr std::size_t b64a_decoded_size(std::size_t char_count) {
  constexpr std::size_t kTail[4] = {0, 0, 1, 2};
  return char_count / 4 * 3 + kTail[char_count % 4];
}

std::string b64a_encode(ByteSpan bytes);

// Writes the text of `bytes` into `out` and returns its length. Fails with
// InvalidInputSize "output buffer too small" when `out` cannot hold it.
Vsb3Result<std::size_t> b64a_encode_into(ByteSpan bytes, std::span<char> out);

// Decodes `text` into `out` and returns the number of bytes written. Fails
// with InvalidInputSize and "Invalid B64A length", "output buffer too small",
// "Invalid B64A character" or "Non-canonical B64A: low {4,2} bits not zero",
// checked in that order. On failure `out` may hold partial output.
Vsb3Result<std::size_t> b64a_decode_into(std::string_view text, std::span<std::uint8_t> out);

// Decodes `text` into a new byte string; same failures as b64a_decode_into.
Vsb3Result<std::string> b64a_decode(std::string_view text);

}  // namespace vusk::vsb3
