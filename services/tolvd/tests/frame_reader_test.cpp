/*
 * Drives FrameReader through run, feeding each input whole and then one byte at a time. It checks
 * where packets split, how Data-Length is read, and which limits raise errors. run appends input,
 * then drains next until the reader needs more; once all input is in, it passes eof and expects an
 * end or an error.
 */
#include "vusk/tolvd/frame_reader.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vusk::tolvd {
namespace {

// Mark prefix that starts the first line of every test packet.
const std::string kMark = "\xF0\x9F\x96\xA7: ";

// Feeds `input` in pieces of `step` bytes, then end of stream; gives one
// word per result: the packet's bytes, "end", or "error:<text>".
std::vector<std::string> run(const std::string& input, std::size_t step = 4096) {
  FrameReader reader;
  std::vector<std::string> out;
  std::size_t at = 0;
  for (;;) {
    const bool eof = at >= input.size();
    if (!eof) {
      reader.append(input.substr(at, step));
      at += step;
    }
    // Drains every packet already buffered before appending more. Once eof is true the loop ends
    // only on End or an error, so next(true) must never answer NeedMore.
    for (;;) {
      auto next = reader.next(eof);
      if (next.kind == FrameReader::Kind::NeedMore) break;
      if (next.kind == FrameReader::Kind::Packet) {
        out.push_back(next.bytes);
        continue;
      }
      // End and errors both finish the run; an error's bytes carry its message.
      out.push_back(next.kind == FrameReader::Kind::End ? "end" : "error:" + next.bytes);
      return out;
    }
  }
}

struct Case {
  const char* name;
  std::string input;
  std::vector<std::string> expected;
};

TEST(FrameReader, Cases) {
  // Data-Length 5 matches "HELLO"; p2 has an extra header and no data.
  const std::string p1 = kMark + "0.H3\nData-Length: 5\n\nHELLO";
  const std::string p2 = kMark + "0.H3\nX: y\nData-Length: 0\n\n";
  // With repeated Data-Length headers the last value wins, here +2 with a sign, so only "ab" is
  // data.
  const std::string last_wins = kMark + "0.H3\nData-Length: 9\nData-Length: +2\n\nab";
  // A stream that stops right after a complete header line ends cleanly, while a cut inside a line
  // or inside the data gives "connection closed". A line over the limit is an error even when it
  // has no LF.
  const std::vector<Case> cases = {
      {"nothing", "", {"end"}},
      {"one", p1, {p1, "end"}},
      {"two_back_to_back", p1 + p2, {p1, p2, "end"}},
      {"last_data_length_wins", last_wins, {last_wins, "end"}},
      {"bad_mark", "hello\n", {"error:invalid markline"}},
      {"short_mark", "\xF0\x9F\x96\n", {"error:invalid markline"}},
      {"missing_length", kMark + "0.H3\nX: y\n\n", {"error:missing Data-Length"}},
      {"letter_in_length", kMark + "0.H3\nData-Length: 5x\n\n", {"error:invalid Data-Length"}},
      {"crlf_length", kMark + "0.H3\nData-Length: 5\r\n\nHELLO", {"error:invalid Data-Length"}},
      {"negative_length", kMark + "0.H3\nData-Length: -1\n\n", {"error:invalid Data-Length"}},
      {"length_not_utf8", kMark + "0.H3\nData-Length: \xff\n\n", {"error:Data-Length not UTF-8"}},
      {"too_large", kMark + "0.H3\nData-Length: 35651585\n\n",
       {"error:TOO_LARGE: data length 35651585 exceeds limit 35651584"}},
      {"eof_in_mark_line", kMark + "0.H", {"error:connection closed"}},
      {"eof_in_header_line", kMark + "0.H3\nData-Le", {"error:connection closed"}},
      {"eof_after_header_line", kMark + "0.H3\nData-Length: 5\n", {"end"}},
      {"eof_in_data", kMark + "0.H3\nData-Length: 5\n\nHEL", {"error:connection closed"}},
      {"long_line", kMark + std::string(2048, 'a') + "\n", {"error:header line too long"}},
      {"long_line_without_lf", kMark + std::string(4000, 'a'), {"error:header line too long"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.input), c.expected) << c.name;
    // Results must not depend on how the input is split.
    EXPECT_EQ(run(c.input, 1), c.expected) << c.name << " byte by byte";
  }
}

// The limit counts the LF: a line of 3 + 2044 + 1 bytes is accepted, while long_line's 6 + 2048 +
// 1 bytes is not.
TEST(FrameReader, LineAtLimitPasses) {
  // 2048 bytes with its LF.
  const std::string line = "X: " + std::string(2048 - 4, 'a') + "\n";
  const std::string p = kMark + "0.H3\n" + line + "Data-Length: 0\n\n";
  EXPECT_EQ(run(p), (std::vector<std::string>{p, "end"}));
}

TEST(FrameReader, HeaderLineCount) {
  std::string headers;
  // 1023 X lines plus the Data-Length line pass; one more X line gives "too many header lines".
  for (int i = 0; i < 1023; ++i) headers += "X: y\n";
  const std::string ok = kMark + "0.H3\n" + headers + "Data-Length: 0\n\n";
  EXPECT_EQ(run(ok), (std::vector<std::string>{ok, "end"}));
  const std::string over = kMark + "0.H3\n" + headers + "X: y\nData-Length: 0\n\n";
  EXPECT_EQ(run(over), (std::vector<std::string>{"error:too many header lines"}));
}

}  // namespace
}  // namespace vusk::tolvd
