#pragma once
// The arithmetic of the TAI clock, kept apart from the clock itself so that
// it can be tested without controlling time. A packed value holds seconds in
// the high 32 bits and nanoseconds in the low 32 bits, so comparing packed
// values as unsigned numbers compares first seconds, then nanoseconds.

#include <cstdint>
#include <string>

namespace vusk::packet::tai_clock {

inline constexpr std::uint32_t kMaxNanos = 999999999;
inline constexpr std::uint64_t kUnixToTaiSeconds = 37;

constexpr std::uint64_t pack(std::uint32_t seconds, std::uint32_t nanos) {
  return (std::uint64_t{seconds} << 32) | nanos;
}
constexpr std::uint32_t seconds_of(std::uint64_t packed) {
  return static_cast<std::uint32_t>(packed >> 32);
}
constexpr std::uint32_t nanos_of(std::uint64_t packed) {
  return static_cast<std::uint32_t>(packed);
}

// The last value that has a successor: after it the seconds would overflow.
inline constexpr std::uint64_t kLastWithSuccessor = pack(0xFFFFFFFFu, kMaxNanos - 1);

// The least value that may follow `last`: one nanosecond later. Requires
// last <= kLastWithSuccessor.
constexpr std::uint64_t successor(std::uint64_t last) {
  if (nanos_of(last) >= kMaxNanos) return pack(seconds_of(last) + 1, 0);
  return last + 1;
}

// The value handed out after `last` when the clock reads `candidate`.
constexpr std::uint64_t next_tai(std::uint64_t last, std::uint64_t candidate) {
  const std::uint64_t least = successor(last);
  return candidate > least ? candidate : least;
}

// The 20-character text of a packed value.
std::string format(std::uint64_t packed);

}  // namespace vusk::packet::tai_clock
