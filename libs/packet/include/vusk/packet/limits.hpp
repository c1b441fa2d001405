#pragma once
// Size limits of packets and their names. Every builder and reader checks
// against these same numbers; each limit itself is accepted, one more is not.

#include <cstddef>
#include <string_view>

// The two data limits as decimal text, for fixed help and usage texts that
// spell them out; checked against the numbers below.
#define VUSK_PACKET_MAX_DATA_TEXT "33554432"
#define VUSK_PACKET_MAX_NULL_DATA_TEXT "35651584"

namespace vusk::packet {

// Data of a Blob, Plex or Seal: 32 MiB.
inline constexpr std::size_t kMaxData = std::size_t{32} << 20;
// Data of a Null: 34 MiB, so that a Null request can carry a whole Blob.
inline constexpr std::size_t kMaxNullData = std::size_t{34} << 20;

namespace detail {
constexpr bool spells(std::string_view text, std::size_t value) {
  for (auto at = text.size(); at-- > 0; value /= 10) {
    if (text[at] != static_cast<char>('0' + value % 10)) return false;
  }
  return value == 0 && !text.empty();
}
}  // namespace detail
static_assert(detail::spells(VUSK_PACKET_MAX_DATA_TEXT, kMaxData));
static_assert(detail::spells(VUSK_PACKET_MAX_NULL_DATA_TEXT, kMaxNullData));
// Extra headers on one Plex or Seal.
inline constexpr std::size_t kMaxExtraHeaders = 512;
// One header line: name, ": " and value, without the LF.
inline constexpr std::size_t kMaxHeaderLine = 1024;
// A group or app name, in bytes.
inline constexpr std::size_t kMaxNameLength = 56;
// A whole location, in bytes.
inline constexpr std::size_t kMaxLocationLength = 1014;
// One "/"-separated segment of a location, in bytes.
inline constexpr std::size_t kMaxSegmentLength = 128;

}  // namespace vusk::packet
