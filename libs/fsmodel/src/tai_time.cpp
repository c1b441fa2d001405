/*
 * Converts TAI text to Unix seconds and nanoseconds and builds TAI strings that sort after a given
 * one. next_tai_string moves a valid string on by one nanosecond. commit_tai uses it as the lowest
 * time a new version may take. later_tai picks the greater of two valid strings.
 */
#include "vusk/fsmodel/tai_time.hpp"

#include <chrono>

#include <fmt/format.h>

#include "vusk/packet/tai.hpp"

namespace vusk::fsmodel {
namespace {

UnixTime from_time_point(std::chrono::system_clock::time_point at) {
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch());
  // Instants before the epoch become the default UnixTime rather than wrapping in the unsigned
  // cast.
  if (since.count() < 0) return {};
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
  return {static_cast<std::uint64_t>(seconds.count()),
          static_cast<std::uint32_t>((since - seconds).count())};
}

}  // namespace

std::optional<UnixTime> tai_unix_time(std::string_view tai_text) {
  auto tai = packet::parse_tai(tai_text);
  if (!tai) return std::nullopt;
  return from_time_point(packet::Tai::system_time(*tai));
}

UnixTime unix_now() { return from_time_point(std::chrono::system_clock::now()); }

std::string tai_now_text() { return std::string(packet::Tai::now().text()); }

std::string next_tai_string(const std::optional<std::string>& previous) {
  if (!previous || !packet::parse_tai(*previous)) return tai_now_text();
  std::uint64_t seconds = 0;
  // Relies on parse_tai having accepted the text, read here as ten seconds digits, one separator,
  // then the nanosecond digits.
  for (const char c : std::string_view(*previous).substr(0, 10)) seconds = seconds * 10 + (c - '0');
  std::uint64_t nanos = 0;
  for (const char c : std::string_view(*previous).substr(11)) nanos = nanos * 10 + (c - '0');
  // The carry rolls into seconds: "0000000005:999999999" becomes "0000000006:000000000", and
  // "0000000005:000000007" becomes "0000000005:000000008".
  if (nanos < 999999999) return fmt::format("{:010}:{:09}", seconds, nanos + 1);
  return fmt::format("{:010}:000000000", seconds + 1);
}

std::string commit_tai(std::string requested, const std::optional<std::string>& tip) {
  if (!tip || !packet::parse_tai(*tip)) return requested;
  std::string floor = next_tai_string(tip);
  const auto wanted = packet::parse_tai(requested);
  if (wanted && *wanted >= *packet::parse_tai(floor)) return requested;
  return floor;
}

std::optional<std::string> later_tai(std::optional<std::string> a, std::optional<std::string> b) {
  if (a && !packet::parse_tai(*a)) a.reset();
  if (b && !packet::parse_tai(*b)) b.reset();
  if (!a) return b;
  if (!b) return a;
  // Compared as text; both have passed parse_tai, and on a tie the first argument is kept.
  return *a >= *b ? a : b;
}

}  // namespace vusk::fsmodel
