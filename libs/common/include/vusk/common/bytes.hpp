#pragma once
// Byte views shared by every layer. Variable-length bytes travel as
// std::string / std::string_view (packets are mostly text); fixed-size
// crypto values as std::array.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace vusk {

using ByteSpan = std::span<const std::uint8_t>;
using Bytes32 = std::array<std::uint8_t, 32>;
using Bytes64 = std::array<std::uint8_t, 64>;

inline ByteSpan as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
inline std::string_view as_chars(ByteSpan bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace vusk
