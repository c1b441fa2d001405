#pragma once
// TAI timestamps: "ssssssssss:fffffffff", ten digits of seconds since the
// Unix epoch plus 37, ":", nine digits of nanoseconds. Both fields have a
// fixed width, so comparing two texts byte by byte orders them in time.

#include <array>
#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/core.h>

#include "vusk/common/result.hpp"
#include "vusk/common/text_formatter.hpp"

namespace vusk::packet {

class Tai;

// Checks that `text` has the TAI form and gives it back as a Tai. Refuses,
// in this order: a length other than 20 bytes, byte 10 not ":", a non-digit
// in the seconds, a non-digit in the nanoseconds. No range is checked.
Result<Tai> parse_tai(std::string_view text);

// The current TAI in whole seconds: Unix seconds plus 37.
std::uint64_t current_tai_seconds();

class Tai {
 public:
  static constexpr std::size_t kLength = 20;

  // The current TAI. Within one process every call returns a value strictly
  // greater than every value returned before, on any thread, even when the
  // system clock stands still or goes back. A clock set before the Unix
  // epoch (or past the year 2106) stops the process.
  static Tai now();

  // Same check as parse_tai.
  static Result<Tai> parse(std::string_view text) { return parse_tai(text); }

  // The TAI text of a Unix instant: seconds + 37 (0 for negative seconds)
  // zero-padded to at least 10 digits, ":", the nanoseconds zero-padded to
  // at least 9. Nanoseconds are not limited to one second, so 10^9 or more
  // gives more than nine digits (and a text parse_tai refuses). Cannot fail.
  static std::string from_unix(std::int64_t unix_seconds, std::uint32_t nanos);

  // The system time of a TAI: its seconds less 37 as Unix seconds, plus its
  // nanoseconds. TAI seconds below 37 give a time before the Unix epoch;
  // callers that show times clamp it.
  static std::chrono::system_clock::time_point system_time(const Tai& tai);

  std::string_view text() const { return {text_.data(), text_.size()}; }

  friend bool operator==(const Tai& a, const Tai& b) { return a.text() == b.text(); }
  friend std::strong_ordering operator<=>(const Tai& a, const Tai& b) {
    return a.text().compare(b.text()) <=> 0;
  }

 private:
  friend Result<Tai> parse_tai(std::string_view text);
  explicit Tai(std::string_view checked_text);

  std::array<char, kLength> text_;
};

}  // namespace vusk::packet

// A Tai is displayed as its text.
template <>
struct fmt::formatter<vusk::packet::Tai> : vusk::TextFormatter {
  auto format(const vusk::packet::Tai& tai, fmt::format_context& ctx) const {
    return write(tai.text(), ctx);
  }
};
