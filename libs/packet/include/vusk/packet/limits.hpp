#pragma once
// Size limits of packets and their names. Every builder and reader checks
// against these same numbers; each limit itself is accepted, one more is not.

#include <cstddef>

namespace vusk::packet {

// Data of a Blob, Plex or Seal: 32 MiB.
inline constexpr std::size_t kMaxData = 33554432;
// Data of a Null: 34 MiB.
inline constexpr std::size_t kMaxNullData = 35651584;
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
