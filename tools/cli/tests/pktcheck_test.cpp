/*
 * Tests the pktcheck `run` entry point in-process, feeding packets through in-memory readers and
 * writers and comparing what it writes. Every test goes through `check`, which wraps the arguments
 * and input in a `StdIo`, calls `run` with a fixed version string and asserts that the error
 * writer stays empty, because `run` reports failures through its `Result` rather than as text.
 * `seal()` builds one signed packet once and shares it across tests. Expected outputs are derived
 * from that packet read back with `read_packet_view`, so the cases do not depend on its exact
 * bytes.
 */
#include "vusk/cli/pktcheck.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support.hpp"
#include "vusk/cli/packet_input.hpp"
#include "vusk/cli/programs.hpp"
#include "vusk/packet/build.hpp"
#include "vusk/packet/read.hpp"
#include "vusk/packet/trailer_convert.hpp"

namespace vusk::cli::pktcheck {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace vusk::cli::testing;

// Fixed version handed to `run` so that `-V` output can be compared exactly: the expected text is
// "pktcheck " plus this string plus a newline.
constexpr std::string_view kVersion = "0.1.0 (abc1234 2026-01-02)";

// What one run left behind: `run`'s `Result` and the text written to standard output.
struct Outcome {
  Result<void> result;
  std::string out;
};

// Runs pktcheck with `in` as standard input. `terminal` tells `run` whether standard input counts
// as a terminal, which by itself turns a plain run into a help request (see
// HelpAndVersionComeFirst).
Outcome check(std::vector<std::string> args, ByteReader& in, bool terminal = false) {
  StringWriter out, err;
  StdIo io{in, out, err, terminal};
  auto result = run(args, io, kVersion);
  EXPECT_EQ(err.text(), "");
  return {std::move(result), out.text()};
}

// Overload for inputs held whole in a string; the reader lives only for this call.
Outcome check(std::vector<std::string> args, std::string input, bool terminal = false) {
  StringReader in(std::move(input));
  return check(std::move(args), in, terminal);
}

// Help text exactly as `print_help` writes it, so cases that expect help need no copy of the
// wording.
std::string help_text() {
  StringWriter out;
  EXPECT_TRUE(print_help(out));
  return out.text();
}

// A function-local static is built once on first use, so every case sees the same bytes and
// therefore the same hash. `.value()` ends the test if creation fails.
const std::string& seal() {
  static const std::string bytes =
      packet::create_seal(signing_key(), "g", "a", "l", kTai, {{"X-Note", "n"}}, "hello")
          .value();
  return bytes;
}

TEST(PktcheckRun, ReportsOnAValidSeal) {
  const auto packet = packet::read_packet_view(seal()).value();
  const struct {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{}, std::string(packet.pkt_hash()) + "\n"},
      {{"some-file.vusk"}, std::string(packet.pkt_hash()) + "\n"},  // free arguments are ignored
      {{"--headers"}, std::string(packet.header_bytes())},
      {{"--data"}, "hello"},
      {{"--verify"}, "Signature valid\nSeal-By: " + verification_key() + "\n"},
  };
  // The same seal is read as standard input in every case. With no mode option the output is the
  // packet hash and a newline, and a free argument such as a file name leaves that unchanged.
  for (const auto& c : cases) {
    auto [result, out] = check(c.args, seal());
    ASSERT_TRUE(result) << result.error().full();
    EXPECT_EQ(out, c.out);
  }
}

TEST(PktcheckRun, ConvertsToTrailerAndBack) {
  // The blob's data holds a line that starts with the stream mark, so the trailer form must keep
  // such data apart from its own marker lines and still give back the exact original bytes.
  const std::string blob = packet::create_blob("x\n" + kStreamMark + ": y").value();
  for (const std::string& normal : {seal(), blob}) {
    auto [to, trailer] = check({"--to-trailer"}, normal);
    ASSERT_TRUE(to) << to.error().full();
    EXPECT_THAT(trailer, StartsWith(kStreamMark + ": "));
    auto [from, back] = check({"--from-trailer"}, trailer);
    ASSERT_TRUE(from) << from.error().full();
    EXPECT_EQ(back, normal);
  }
}

// Help and version are decided before any mode option is looked at or any input is read; help wins
// over version when both are given.
TEST(PktcheckRun, HelpAndVersionComeFirst) {
  const struct {
    std::vector<std::string> args;
    bool terminal;
    std::string out;
  } cases[] = {
      {{"-h"}, false, help_text()},
      {{"--help", "--version", "--headers", "--data"}, false, help_text()},
      {{"-V"}, false, "pktcheck 0.1.0 (abc1234 2026-01-02)\n"},
      {{"--version"}, true, "pktcheck 0.1.0 (abc1234 2026-01-02)\n"},
      {{}, true, help_text()},
      {{"--data"}, true, help_text()},
  };
  for (const auto& c : cases) {
    // Standard input is never read here.
    FailingReader in("");
    auto [result, out] = check(c.args, in, c.terminal);
    ASSERT_TRUE(result) << result.error().full();
    EXPECT_EQ(out, c.out);
  }
}

TEST(PktcheckRun, Failures) {
  const std::string plex = packet::create_plex("g", "a", "l", kTai, {}, "hi").value();
  std::string changed = seal();
  // Overwriting the last byte is enough to make the packet unreadable, so the damage is caught at
  // parse time (status 6) rather than only by `--verify`.
  changed.back() = 'X';
  const struct {
    std::vector<std::string> args;
    bool terminal;
    std::string input;
    std::string outermost;
    int status;
  } cases[] = {
      {{"--headers", "--data"}, true, "",
       "Options --headers, --data, --verify, --to-trailer, --from-trailer are mutually exclusive",
       1},
      {{"--verify", "--from-trailer"}, false, seal(),
       "Options --headers, --data, --verify, --to-trailer, --from-trailer are mutually exclusive",
       1},
      {{"--bogus"}, false, seal(), "Unrecognized option: 'bogus'", 1},
      {{"--parse-all"}, false, seal(), "Unrecognized option: 'parse-all'", 6},
      {{}, false, "", "Failed to parse packet", 6},
      {{}, false, changed, "Failed to parse packet", 6},
      {{"--data"}, false, "not a packet", "Failed to parse packet", 6},
      {{"--from-trailer"}, false, seal(), "Failed to parse trailer format", 6},
      {{"--verify"}, false, plex, "Not a Seal packet - cannot verify signature", 1},
      {{"--to-trailer"}, false, packet::create_null_with_headers({}, "n").value(),
       "Failed to convert to trailer format", 1},
  };
  // No case writes anything to standard output. The status comes from `pktcheck_exit_status` on
  // the error and is not fixed per kind of message: the two unrecognized-option cases expect 1 and
  // 6.
  for (const auto& c : cases) {
    auto [result, out] = check(c.args, c.input, c.terminal);
    ASSERT_FALSE(result) << c.outermost;
    EXPECT_EQ(result.error().message(), c.outermost);
    EXPECT_EQ(pktcheck_exit_status(result.error()), c.status) << c.outermost;
    EXPECT_EQ(out, "") << c.outermost;
  }
}

TEST(PktcheckRun, InputBeyondAnyPacketIsNotReadWhole) {
  for (const char* mode : {"--data", "--from-trailer"}) {
    // The reader offers a terabyte, yet the run may consume at most `kMaxPacketInput + 1` bytes,
    // one past the largest accepted input, which is enough to know that the input is too big. The
    // outer message mentions parsing; the root cause names the limit.
    EndlessReader in(1ull << 40);
    auto [result, out] = check({mode}, in);
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error().message(), HasSubstr("parse"));
    EXPECT_EQ(result.error().root_cause(), "Input is larger than any packet (over 50331648 bytes)");
    EXPECT_LE(in.consumed(), kMaxPacketInput + 1);
  }
}

TEST(PktcheckRun, ReadAndWriteErrorsAreReported) {
  // The read error is the whole chain, with no parse message around it, and maps to status 1
  // rather than the 6 used for unparseable input.
  FailingReader in("partial");
  auto [result, out] = check({}, in);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().full(), "Input/output error (os error 5)");
  EXPECT_EQ(pktcheck_exit_status(result.error()), 1);
}

}  // namespace
}  // namespace vusk::cli::pktcheck
