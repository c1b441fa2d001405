#pragma once
// TAI texts as file times, and the TAI of a metadata-only commit.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vusk::fsmodel {

// A time as seconds and nanoseconds since the Unix epoch; never before it.
struct UnixTime {
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;

  bool operator==(const UnixTime&) const = default;
};

// The time of a TAI text, or none when parse_tai refuses the text. A TAI
// before the Unix epoch (seconds below 37) gives the epoch itself.
std::optional<UnixTime> tai_unix_time(std::string_view tai_text);

// The current time (the epoch when the clock is before it).
UnixTime unix_now();

// The current TAI as text.
std::string tai_now_text();

// The TAI one nanosecond after `previous` (from nanoseconds 999999999 the
// next second at nanosecond 0), or the current TAI when there is no
// previous text or parse_tai refuses it.
//   0000001000:000000005 -> 0000001000:000000006
//   0000001000:999999999 -> 0000001001:000000000
std::string next_tai_string(const std::optional<std::string>& previous);

// The TAI a commit gives the version that replaces the tip at `tip`: the
// later of `requested` and the TAI one nanosecond after the tip, so that a
// version never sorts below the one it replaces (an older modification
// time yields). No tip, or a tip text parse_tai refuses: `requested`.
//   (1000:5, tip 999:0) -> 1000:5;  (999:0, tip 1000:5) -> 1000:6
std::string commit_tai(std::string requested, const std::optional<std::string>& tip);

// The later of two TAI texts; a text parse_tai refuses counts as none.
std::optional<std::string> later_tai(std::optional<std::string> a, std::optional<std::string> b);

}  // namespace vusk::fsmodel
