/*
 * Tests a byte framer for requests made of a mark line, header lines, a blank line and Data-Length
 * bytes of data. The `frame` helper drives one framer through an input cut at random places and
 * reduces the outcome to a short string. The tests check it against that string: the line and head
 * limits, how Data-Length is parsed, where end of input falls, and how the framer stops at one
 * request's end so it can start the next.
 */
#include "vusk/vuskd/request/framing.hpp"

#include <algorithm>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace vusk::vuskd::request {
namespace {

// 11 bytes: the four mark bytes, then ": 0.H3" and LF; every request built below starts with it.
const std::string kMarkLine = "\xF0\x9F\x96\xA7: 0.H3\n";

// With an empty `data`, `request("Data-Length: 0\n", "")` is 11 + 15 + 1 = 27 bytes, the size the
// "no data" case expects.
std::string request(std::string headers, std::string data) {
  return kMarkLine + headers + "\n" + data;
}

// Feeds `input` in pieces cut at random places; returns "request <n>"
// (bytes of the framed request) with what was left over, "error <text>",
// or at the input's end "eof <text>" / "clean eof".
std::string frame(const std::string& input, unsigned seed, std::string* leftover = nullptr) {
  std::mt19937 random(seed);
  RequestFramer framer;
  std::size_t at = 0;
  while (at < input.size()) {
    // Seed 0 gives all that is left in one piece; any other seed gives a random piece of 1 to the
    // remaining bytes, so each case also runs split across many calls.
    const std::size_t piece = seed == 0 ? input.size() - at : 1 + random() % (input.size() - at);
    const std::size_t taken = framer.feed(std::string_view(input).substr(at, piece));
    at += taken;
    // Checked before `failed`: a request that is done reports its size and stores the bytes after
    // it in `leftover`.
    if (framer.done()) {
      if (leftover) *leftover = input.substr(at);
      return "request " + std::to_string(framer.take().size());
    }
    if (framer.failed()) return "error " + framer.error();
    // A framer that neither finished nor failed must take the whole piece, or the loop would stall
    // on the same bytes.
    if (taken < piece) return "took less than given without an end";
  }
  // Only once every byte is fed does it ask whether ending here is an error.
  const auto eof = framer.eof_error();
  return eof ? "eof " + *eof : "clean eof";
}

TEST(RequestFramer, FramesAndRefusesExactlyAtTheLimits) {
  struct Case {
    const char* name;
    std::string input;
    std::string want;
  };
  // "X: ", 2045 bytes and LF: 2048 bytes before the LF. That makes its request 11 + 2049 + 15 + 1
  // = 2076 bytes.
  const std::string line2048 = "X: " + std::string(2045, 'a') + "\n";
  // 100 bytes before the LF, so its case frames 101 + 15 + 1 = 117 bytes. One more 'a' gives the
  // "mark line of 101" error.
  const std::string mark100 = "\xF0\x9F\x96\xA7: " + std::string(94, 'a') + "\n";
  const Case cases[] = {
      {"empty input", "", "clean eof"},
      {"no data", request("Data-Length: 0\n", ""), "request 27"},
      {"plus sign", request("Data-Length: +5\n", "hello"), "request 33"},
      {"last length counts", request("Data-Length: 9\nData-Length: 2\n", "ok"), "request 44"},
      {"http line", "GET / HTTP/1.1\r\n",
       "error expected packet mark, got: \"GET / HTTP/1.1\\r\\n\""},
      {"quotes 20 bytes", "0123456789012345678901234\n",
       "error expected packet mark, got: \"01234567890123456789\""},
      {"cut utf-8 and controls", std::string("\"\x01\t\\\xff\n"),
       "error expected packet mark, got: \"\\\"\\u{1}\\t\\\\\xEF\xBF\xBD\\n\""},
      {"mark without blank", "\xF0\x9F\x96\xA7:0.H3\n",
       "error expected packet mark, got: \"\xF0\x9F\x96\xA7:0.H3\\n\""},
      {"mark line of 100", mark100 + "Data-Length: 0\n\n", "request 117"},
      {"mark line of 101", "\xF0\x9F\x96\xA7: " + std::string(95, 'a') + "\n",
       "error mark line too long"},
      {"header line of 2048", request(line2048 + "Data-Length: 0\n", ""), "request 2076"},
      {"header line of 2049", request("X: " + std::string(2046, 'a') + "\n", ""),
       "error header line too long"},
      {"carriage return", request("Data-Length: 5\r\n", "hello"), "error invalid Data-Length: 5\r"},
      {"leading blank", request("Data-Length:  5\n", "hello"), "error invalid Data-Length:  5"},
      {"negative", request("Data-Length: -1\n", ""), "error invalid Data-Length: -1"},
      {"too big for 64 bits", request("Data-Length: 18446744073709551616\n", ""),
       "error invalid Data-Length: 18446744073709551616"},
      {"not utf-8", request("Data-Length: \xff\n", ""), "error Data-Length not UTF-8"},
      {"missing length", request("App: x\n", ""), "error missing Data-Length header"},
      {"34 MiB announced", request("Data-Length: 35651584\n", ""), "eof unexpected EOF in data"},
      {"one byte more", request("Data-Length: 35651585\n", ""),
       "error TOO_LARGE: data length 35651585 exceeds limit 35651584"},
      {"eof in mark line", "\xF0\x9F\x96", "eof unexpected EOF in mark line"},
      {"eof in headers", kMarkLine + "Data-Len", "eof unexpected EOF in headers"},
      {"eof in data", request("Data-Length: 5\n", "hel"), "eof unexpected EOF in data"},
  };
  // Every case must give the same outcome under all eight seeds, so no result may depend on where
  // a piece ends.
  for (const Case& c : cases) {
    for (unsigned seed = 0; seed < 8; ++seed) {
      EXPECT_EQ(frame(c.input, seed), c.want) << c.name << " seed " << seed;
    }
  }
}

// Header lines that fill a head (mark line, `headers`, "Data-Length: 0",
// blank line) to exactly `size` bytes.
std::string head_of(std::size_t size) {
  // 11 + 15 + 1 = 27 bytes that every head has; `size` must leave room for the filler lines.
  const std::string fixed = kMarkLine + "Data-Length: 0\n" + "\n";
  std::string lines;
  std::size_t left = size - fixed.size();
  while (left > 0) {
    // Lines of "H: ", some bytes and LF; none shorter than 4 bytes.
    const std::size_t line = left <= 1025 || left >= 1029 ? std::min<std::size_t>(left, 1025) : left - 4;
    lines += "H: " + std::string(line - 4, 'h') + "\n";
    left -= line;
  }
  return kMarkLine + lines + "Data-Length: 0\n" + "\n";
}

TEST(RequestFramer, BoundsTheWholeHead) {
  // Pins the limit so the numbers below stay true.
  static_assert(kMaxRequestHead == 541200);
  const std::string too_large = "error TOO_LARGE: request head exceeds limit 541200";
  const std::string at_limit = head_of(kMaxRequestHead);
  ASSERT_EQ(at_limit.size(), kMaxRequestHead);
  // The same head with one more header byte: the blank line's LF is the
  // byte past the limit.
  const std::string one_past = head_of(kMaxRequestHead + 1);
  // Header lines without end, each within its own limit.
  std::string endless = kMarkLine;
  while (endless.size() < 2 * kMaxRequestHead) endless += "H: " + std::string(2000, 'h') + "\n";
  // A line past its own limit just as the head runs out fails on the line.
  std::string long_line = head_of(kMaxRequestHead - 2100);
  // Ends the head at 539084 bytes with no blank line. The open line then passes its own limit at
  // its 2049th byte, before the 2116 bytes left to the head limit run out.
  long_line.resize(long_line.size() - 16);  // drop "Data-Length: 0\n\n"
  long_line += "H: " + std::string(4000, 'h');
  struct Case {
    const char* name;
    const std::string& input;
    std::string want;
  };
  const Case cases[] = {
      {"head at the limit", at_limit, "request 541200"},
      {"one byte past", one_past, too_large},
      {"endless header lines", endless, too_large},
      {"long line near the end", long_line, "error header line too long"},
  };
  for (const Case& c : cases) {
    for (unsigned seed = 0; seed < 4; ++seed) {
      EXPECT_EQ(frame(c.input, seed), c.want) << c.name << " seed " << seed;
    }
  }
  // Refused as the byte arrives: nothing past it is taken.
  RequestFramer framer;
  // It takes exactly one byte past the head limit and stops there, rather than consuming the whole
  // two-limit input.
  EXPECT_EQ(framer.feed(endless), kMaxRequestHead + 1);
  EXPECT_TRUE(framer.failed());
}

TEST(RequestFramer, LeavesTheNextRequestsBytesAndStartsOver) {
  const std::string first = request("Data-Length: 2\n", "ab");
  const std::string second = request("Data-Length: 3\n", "cde");
  for (unsigned seed = 0; seed < 8; ++seed) {
    std::string rest;
    // The first request is 11 + 15 + 1 + 2 = 29 bytes. Whatever the cuts, the framer takes none of
    // the second request.
    EXPECT_EQ(frame(first + second + "xyz", seed, &rest), "request 29");
    EXPECT_EQ(rest, second + "xyz");
  }
  RequestFramer framer;
  const std::string both = first + second;
  EXPECT_EQ(framer.feed(both), first.size());
  EXPECT_EQ(framer.take(), first);
  // `take` resets the framer, so the bytes that follow are framed as a new request.
  EXPECT_FALSE(framer.started());
  EXPECT_EQ(framer.feed(std::string_view(both).substr(first.size())), second.size());
  EXPECT_EQ(framer.take(), second);
}

TEST(RequestFramer, DoesNotReserveTheAnnouncedLength) {
  RequestFramer framer;
  const std::string head = request("Data-Length: 35651584\n", "");
  framer.feed(head);
  const std::string taken = framer.take();  // not done: take is only for the test's look
  // The head announces 34 MiB but none of the data has arrived. A small capacity shows the buffer
  // grows with the bytes received, not with the announced length.
  EXPECT_LT(taken.capacity(), 4096u);
}

}  // namespace
}  // namespace vusk::vuskd::request
