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

}  // namespace vusk::fsmodel
