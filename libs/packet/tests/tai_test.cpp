/*
 * Tests TAI timestamps: the fixed 20-byte text form ten digits, colon, nine digits, parsed by
 * parse_tai and Tai::parse with the same results; ordering and formatting; the tai_clock helpers
 * that pack seconds and nanoseconds into one 64-bit value and pick the next value so readings
 * never repeat or go back; Tai::now against the system clock and across threads; and conversion to
 * and from Unix time with a 37-second offset.
 */
#include "vusk/packet/tai.hpp"

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tai_clock.hpp"

namespace vusk::packet {
namespace {

struct ParseCase {
  std::string input;
  std::string expected;  // empty: accepted
};

// Checks run in a fixed order: byte length, then the colon at byte 10, then ten digits for
// seconds, then nine digits for subseconds. Text bad in several ways reports only the first
// failing check. Lengths count bytes, so a trailing NUL makes 20 bytes and fails on the subsecond
// digits.
TEST(ParseTai, ChecksFormInOrder) {
  const std::vector<ParseCase> cases = {
      {"0000000000:000000000", ""},
      {"9999999999:999999999", ""},
      {"1700000037:123456789", ""},
      {"0000000000:00000000", "TAI must be 20 chars, got 19"},
      {"0000000000:0000000000", "TAI must be 20 chars, got 21"},
      {"", "TAI must be 20 chars, got 0"},
      {"not a tai at all", "TAI must be 20 chars, got 16"},
      {"0000000000-000000000", "TAI missing colon at position 10"},
      {"00000000000000000000", "TAI missing colon at position 10"},
      {"000000000a:000000000", "TAI seconds must be 10 digits"},
      {"+000000000:000000000", "TAI seconds must be 10 digits"},
      {" 000000000:000000000", "TAI seconds must be 10 digits"},
      {"0000000000:00000000a", "TAI subseconds must be 9 digits"},
      {"0000000000:-00000000", "TAI subseconds must be 9 digits"},
      {"0000000000::00000000", "TAI subseconds must be 9 digits"},
      // The colon test comes before the digit tests.
      {"aaaaaaaaaa-aaaaaaaaa", "TAI missing colon at position 10"},
      {"aaaaaaaaaa:aaaaaaaaa", "TAI seconds must be 10 digits"},
      // Multi-byte characters: lengths are bytes, and a character over
      // byte 10 is a missing colon.
      {"000000000\xC3\xA9" "000000000", "TAI missing colon at position 10"},
      {"0000000000\xC3\xA9" "00000000", "TAI missing colon at position 10"},
      {"00000000\xC3\xA9:000000000", "TAI seconds must be 10 digits"},
      {"0000000000:0000000\xC3\xA9", "TAI subseconds must be 9 digits"},
      {"0000000000:00000\xF0\x9F\x96\xA7", "TAI subseconds must be 9 digits"},
      {"0000000000:00000000\xC3\xA9", "TAI must be 20 chars, got 21"},
      {std::string("0000000000:00000000\0", 20), "TAI subseconds must be 9 digits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto tai = parse_tai(c.input);
    if (c.expected.empty()) {
      ASSERT_TRUE(tai) << tai.error().message();
      EXPECT_EQ(tai->text(), c.input);
      // Both entry points must agree on the value when the text is accepted and on the message
      // when it is refused.
      auto same = Tai::parse(c.input);
      ASSERT_TRUE(same);
      EXPECT_EQ(*same, *tai);
    } else {
      ASSERT_FALSE(tai);
      EXPECT_EQ(tai.error().message(), c.expected);
      auto same = Tai::parse(c.input);
      ASSERT_FALSE(same);
      EXPECT_EQ(same.error().message(), c.expected);
    }
  }
}

// Wherever a multi-byte character sits in a 20-byte text, the text is
// refused with one of the form messages.
TEST(ParseTai, MultiByteCharacterAnywhereIsRefused) {
  const std::set<std::string> form_messages = {"TAI missing colon at position 10",
                                               "TAI seconds must be 10 digits",
                                               "TAI subseconds must be 9 digits"};
  const std::vector<std::string> characters = {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x96\xA7",
                                               "\xE2\x8B\xAF"};
  for (const auto& character : characters) {
    // Each character overwrites the same number of bytes at every offset where it fits, so the
    // text always stays 20 bytes and fails only a form check.
    for (std::size_t at = 0; at + character.size() <= Tai::kLength; ++at) {
      std::string text = "0000000000:000000000";
      text.replace(at, character.size(), character);
      ASSERT_EQ(text.size(), Tai::kLength);
      SCOPED_TRACE(text);
      auto tai = parse_tai(text);
      ASSERT_FALSE(tai);
      EXPECT_TRUE(form_messages.count(tai.error().message())) << tai.error().message();
    }
  }
}

// 1.999999999 sorts before 2.000000000, so comparison goes by time. A format width pads the text
// like a string.
TEST(Tai, OrdersAndDisplaysAsItsText) {
  auto early = parse_tai("0000000001:999999999");
  auto late = parse_tai("0000000002:000000000");
  ASSERT_TRUE(early && late);
  EXPECT_LT(*early, *late);
  EXPECT_NE(*early, *late);
  EXPECT_EQ(fmt::format("{}", *late), "0000000002:000000000");
  EXPECT_EQ(fmt::format("[{:>22}]", *late), "[  0000000002:000000000]");
}

struct StepCase {
  std::uint64_t last;
  std::uint64_t candidate;
  std::uint64_t expected;
};

// next_tai returns the clock reading when it is later than the last value, and otherwise the last
// value plus one nanosecond. Nanosecond 999999999 rolls over to nanosecond 0 of the next second.
TEST(TaiClock, NextValueIsClockOrOneNanosecondLater) {
  using tai_clock::pack;
  const std::vector<StepCase> cases = {
      // The clock is ahead: its reading is taken.
      {0, pack(1700000037, 5), pack(1700000037, 5)},
      {pack(100, 5), pack(200, 7), pack(200, 7)},
      // The clock stands still or goes back: one nanosecond later.
      {pack(100, 5), pack(100, 5), pack(100, 6)},
      {pack(100, 5), pack(50, 0), pack(100, 6)},
      {pack(100, 999999998), pack(99, 0), pack(100, 999999999)},
      // Nanoseconds roll over into the next second.
      {pack(100, 999999999), pack(50, 0), pack(101, 0)},
      {pack(100, 999999999), pack(100, 999999999), pack(101, 0)},
      {pack(100, 999999999), pack(101, 0), pack(101, 0)},
      {pack(100, 999999999), pack(101, 1), pack(101, 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(tai_clock::format(c.last) + " / " + tai_clock::format(c.candidate));
    EXPECT_EQ(tai_clock::next_tai(c.last, c.candidate), c.expected)
        << tai_clock::format(tai_clock::next_tai(c.last, c.candidate));
  }
  // The successor of kLastWithSuccessor is the value with the largest 32-bit seconds and
  // nanosecond 999999999.
  EXPECT_EQ(tai_clock::successor(tai_clock::kLastWithSuccessor),
            tai_clock::pack(0xFFFFFFFFu, 999999999));
}

TEST(TaiClock, FormatsTenAndNineDigits) {
  using tai_clock::pack;
  // Seconds are padded to ten digits and nanoseconds to nine. 4294967295, the largest 32-bit
  // value, fills all ten.
  EXPECT_EQ(tai_clock::format(0), "0000000000:000000000");
  EXPECT_EQ(tai_clock::format(pack(1700000037, 5)), "1700000037:000000005");
  EXPECT_EQ(tai_clock::format(pack(0xFFFFFFFFu, 999999999)), "4294967295:999999999");
}

std::uint64_t unix_seconds() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

// Tai::now reads Unix time plus 37 seconds. The upper bound allows one more second, because a
// value pushed past the clock by one nanosecond can cross into the next second.
// current_tai_seconds must fall inside the same window.
TEST(TaiNow, IsAWellFormedTaiNearTheClock) {
  const std::uint64_t unix_before = unix_seconds();
  const Tai now = Tai::now();
  const std::uint64_t unix_after = unix_seconds();
  auto reparsed = parse_tai(now.text());
  ASSERT_TRUE(reparsed) << reparsed.error().message();
  const std::uint64_t seconds = std::stoull(std::string(now.text().substr(0, 10)));
  EXPECT_GE(seconds, unix_before + 37);
  EXPECT_LE(seconds, unix_after + 37 + 1);  // may run ahead by a few nanoseconds
  const std::uint64_t current = current_tai_seconds();
  EXPECT_GE(current, unix_before + 37);
  EXPECT_LE(current, unix_seconds() + 37);
}

// 8 threads × 20000 readings give 160000 values. Each thread's readings must strictly increase,
// and no text may appear twice across all threads, so the threads share one sequence. The
// string_views in the set point into `taken`, which outlives the set.
TEST(TaiNow, StrictlyIncreasesAcrossThreads) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 20000;
  std::vector<std::vector<Tai>> taken(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&values = taken[t]] {
      values.reserve(kPerThread);
      for (int i = 0; i < kPerThread; ++i) values.push_back(Tai::now());
    });
  }
  for (auto& thread : threads) thread.join();

  std::set<std::string_view> distinct;
  for (const auto& values : taken) {
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i > 0) {
        ASSERT_LT(values[i - 1], values[i]);
      }
      distinct.insert(values[i].text());
    }
  }
  EXPECT_EQ(distinct.size(), std::size_t{kThreads} * kPerThread);
  EXPECT_LT(taken[0].back(), Tai::now());
}

struct FromUnixCase {
  const char* name;
  std::int64_t seconds;
  std::uint32_t nanos;
  std::string expected;
};

// Negative input clamps to zero with no offset added, so −1 s gives second 0 and not 36.
// Nanoseconds of 1000000000 print with all ten digits, and 99999999999 + 37 = 100000000036 prints
// in full, past the ten digits parse_tai accepts.
TEST(TaiFromUnix, PadsAndOffsets) {
  const std::vector<FromUnixCase> cases = {
      {"epoch", 0, 0, "0000000037:000000000"},
      {"typical", 1700000000, 5, "1700000037:000000005"},
      {"negative seconds give zero", -1, 7, "0000000000:000000007"},
      {"far negative", INT64_MIN, 0, "0000000000:000000000"},
      {"nanoseconds past a second keep their digits", 0, 1000000000, "0000000037:1000000000"},
      {"more than ten digits of seconds", 99999999999, 0, "100000000036:000000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(Tai::from_unix(c.seconds, c.nanos), c.expected) << c.name;
}

// system_time subtracts the 37 seconds, so TAI seconds below 37 land before the Unix epoch:
// 36.999999999 is −1 ns. Converting from_unix output back must give the starting Unix nanoseconds.
TEST(TaiSystemTime, SubtractsOffset) {
  using std::chrono::duration_cast;
  using std::chrono::nanoseconds;
  const auto at = [](std::string_view text) {
    return duration_cast<nanoseconds>(Tai::system_time(parse_tai(text).value()).time_since_epoch())
        .count();
  };
  EXPECT_EQ(at("0000000037:000000000"), 0);
  EXPECT_EQ(at("1700000037:000000005"), 1700000000LL * 1000000000LL + 5);
  // Seconds below 37 lie before the epoch; callers clamp.
  EXPECT_EQ(at("0000000000:000000000"), -37LL * 1000000000LL);
  EXPECT_EQ(at("0000000036:999999999"), -1);
  // Round trip with from_unix.
  EXPECT_EQ(at(Tai::from_unix(1234567890, 987654321)), 1234567890LL * 1000000000LL + 987654321);
}

}  // namespace
}  // namespace vusk::packet
