/*
 * Makes, formats and parses TAI text of ten second digits, a colon and nine nanosecond digits.
 * Tai::now reads the system clock, shifts it to TAI seconds and hands out a value above every
 * earlier one through one atomic cell; clock states that 32-bit seconds cannot hold abort the
 * process.
 */
#include "vusk/packet/tai.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "tai_clock.hpp"
#include "vusk/common/fail.hpp"

namespace vusk::packet {
namespace {

// The last value handed out by Tai::now, packed (see tai_clock.hpp). One
// cell for the whole process keeps every value unique and increasing.
std::atomic<std::uint64_t> LAST_TAI{0};

[[noreturn]] void clock_fault(const char* what) {
  std::fputs(what, stderr);
  std::fputc('\n', stderr);
  std::abort();
}

bool all_digits(std::string_view text) {
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The system clock as a packed TAI value.
std::uint64_t clock_candidate() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A negative count would wrap when cast to unsigned below.
  if (since_epoch.count() < 0) clock_fault("system clock is before the Unix epoch");
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds);
  const auto tai_seconds =
      static_cast<std::uint64_t>(seconds.count()) + tai_clock::kUnixToTaiSeconds;
  if (tai_seconds > 0xFFFFFFFFu) clock_fault("system clock is past the year 2106");
  // nanos is the part below one second, so it fits 32 bits.
  return tai_clock::pack(static_cast<std::uint32_t>(tai_seconds),
                         static_cast<std::uint32_t>(nanos.count()));
}

}  // namespace

namespace tai_clock {

std::string format(std::uint64_t packed) {
  return fmt::format("{:010}:{:09}", seconds_of(packed), nanos_of(packed));
}

}  // namespace tai_clock

Tai::Tai(std::string_view checked_text) {
  // Copies exactly kLength bytes, so the text must have been checked by parse_tai or made by
  // format.
  std::memcpy(text_.data(), checked_text.data(), kLength);
}

Tai Tai::now() {
  const std::uint64_t candidate = clock_candidate();
  std::uint64_t last = LAST_TAI.load();
  std::uint64_t value = 0;
  do {
    // No successor exists beyond this value, so the process aborts before next_tai would overflow
    // the seconds.
    if (last > tai_clock::kLastWithSuccessor) clock_fault("TAI clock exhausted: past the year 2106");
    value = tai_clock::next_tai(last, candidate);
  } while (!LAST_TAI.compare_exchange_weak(last, value));
  return Tai(tai_clock::format(value));
}

std::string Tai::from_unix(std::int64_t unix_seconds, std::uint32_t nanos) {
  const std::uint64_t seconds =
      unix_seconds < 0 ? 0 : static_cast<std::uint64_t>(unix_seconds) + tai_clock::kUnixToTaiSeconds;
  return fmt::format("{:010}:{:09}", seconds, nanos);
}

std::chrono::system_clock::time_point Tai::system_time(const Tai& tai) {
  // parse_tai checked both fields for digits; ten digits fit an int64.
  std::int64_t seconds = 0;
  for (const char c : tai.text().substr(0, 10)) seconds = seconds * 10 + (c - '0');
  std::int64_t nanos = 0;
  for (const char c : tai.text().substr(11)) nanos = nanos * 10 + (c - '0');
  // A TAI below the offset gives negative seconds, a time before the Unix epoch.
  const auto since_epoch = std::chrono::seconds(seconds - static_cast<std::int64_t>(
                                                             tai_clock::kUnixToTaiSeconds)) +
                           std::chrono::nanoseconds(nanos);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch));
}

Result<Tai> parse_tai(std::string_view text) {
  // 20 is ten second digits, the colon and nine nanosecond digits.
  if (text.size() != Tai::kLength) return fail("TAI must be 20 chars, got {}", text.size());
  // Checked on bytes, so a multi-byte character around byte 10 fails here too.
  if (text[10] != ':') return fail("TAI missing colon at position 10");
  if (!all_digits(text.substr(0, 10))) return fail("TAI seconds must be 10 digits");
  if (!all_digits(text.substr(11))) return fail("TAI subseconds must be 9 digits");
  return Tai(text);
}

std::uint64_t current_tai_seconds() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) clock_fault("system clock is before the Unix epoch");
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  // Returned unpacked, so no 32-bit limit applies to this result.
  return static_cast<std::uint64_t>(seconds.count()) + tai_clock::kUnixToTaiSeconds;
}

}  // namespace vusk::packet
