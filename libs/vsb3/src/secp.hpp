#pragma once
// Access to libsecp256k1 and the scalar helpers the signature code shares.

#include <secp256k1.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "vusk/common/bytes.hpp"

namespace vusk::vsb3::detail {

// The one context of the library: created on first use, randomised against
// side channels, never changed afterwards, so threads share it freely.
const secp256k1_context* secp_context();

// Group order n and field prime p, big-endian.
inline constexpr Bytes32 kOrder = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xBA, 0xAE, 0xDC, 0xE6, 0xAF, 0x48,
    0xA0, 0x3B, 0xBF, 0xD2, 0x5E, 0x8C, 0xD0, 0x36, 0x41, 0x41};
inline constexpr Bytes32 kFieldPrime = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFC, 0x2F};

// Big-endian comparison of public values (not constant time).
inline bool less_than(const std::uint8_t* value, const Bytes32& bound) {
  return std::lexicographical_compare(value, value + 32, bound.begin(), bound.end());
}
inline bool is_zero(const Bytes32& value) {
  return std::all_of(value.begin(), value.end(), [](std::uint8_t b) { return b == 0; });
}

// A compressed point: prefix 0x02 (even y) or 0x03 (odd y), then x.
using CompressedPoint = std::array<std::uint8_t, 33>;

inline CompressedPoint serialize(const secp256k1_pubkey& point) {
  CompressedPoint out;
  std::size_t size = out.size();
  secp256k1_ec_pubkey_serialize(secp_context(), out.data(), &size, &point,
                                SECP256K1_EC_COMPRESSED);
  return out;
}

}  // namespace vusk::vsb3::detail
