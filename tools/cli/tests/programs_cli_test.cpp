// Runs the built `pktmake` and `pktcheck` programs as a user would.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support.hpp"
#include "vusk/packet/build.hpp"
#include "vusk/packet/read.hpp"
#include "vusk/packet/tai.hpp"
#include "vusk/testsupport/spawn.hpp"
#include "vusk/testsupport/temp_dir.hpp"

namespace vusk::cli::testing {
namespace {

using testsupport::Ran;
using testsupport::run;
using testsupport::Stdin;
using testsupport::Stdout;
using testsupport::TempDir;

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Passed to every pktmake run in the streamed-seal test, which expects byte-equal packets across
// separate runs.
const std::string kSeedSetting =
    std::string(kDeterministicSeedVariable) + "=pkttools cli test";
// 8 hex digits of the source revision and the build date.
constexpr const char* kVersionPattern =
    "0\\.1\\.0 \\([0-9a-f]{8} [0-9]{4}-[0-1][0-9]-[0-3][0-9]\\)\n";

// Runs each program as a child process with the temporary directory as its working directory, so
// relative names such as "bogus" or "data.bin" resolve there.
class Programs : public ::testing::Test {
 protected:
  Ran pktmake(std::vector<std::string> args, std::string input = "",
              std::vector<std::string> env = {}) {
    // Standard input and output are pipes; `env` adds variables for this child only.
    return run({PKTMAKE_BINARY, std::move(args), std::move(input), Stdin::Pipe, Stdout::Pipe,
                std::move(env), dir_});
  }
  Ran pktcheck(std::vector<std::string> args, std::string input) {
    return run({PKTCHECK_BINARY, std::move(args), std::move(input), Stdin::Pipe, Stdout::Pipe,
                {}, dir_});
  }
  // The program's own `--help` output, used as the expected text wherever a run should fall back
  // to help.
  std::string help(const char* program) {
    return run({program, {"--help"}, "", Stdin::Pipe, Stdout::Pipe, {}, dir_}).out;
  }
  std::string write_file(const std::string& name, const std::string& bytes) {
    return temp_.write_file(name, bytes);
  }
  // The packet `pktmake` printed, read back.
  static packet::Packet read(const Ran& ran) {
    EXPECT_EQ(ran.status, 0) << ran.err;
    auto packet = packet::read_packet(std::string(ran.out));
    EXPECT_TRUE(packet) << (packet ? "" : packet.error().full());
    // On failure the expectations above have already failed, and an empty blob is returned so the
    // caller's checks fail instead of crashing.
    return packet ? std::move(*packet) : packet::Packet::from_trusted(packet::create_blob("").value());
  }

  const TempDir temp_{"vusk-pkttools"};
  const std::string dir_ = temp_.path();
};

TEST_F(Programs, HelpAndVersion) {
  const std::string make_help = help(PKTMAKE_BINARY);
  EXPECT_THAT(make_help, StartsWith("vusk pktmake - Make Packet Tool\n"));
  EXPECT_THAT(help(PKTCHECK_BINARY),
              StartsWith("pktcheck - Packet inspection and transformation tool\n"));

  const struct {
    std::vector<std::string> args;
    std::string out;  // a regular expression
  } cases[] = {
      {{}, ".*"},
      {{"-h"}, ".*"},
      {{"plex", "-h"}, ".*"},
      {{"-V"}, std::string("pktmake ") + kVersionPattern},
      {{"--version", "ignored"}, std::string("pktmake ") + kVersionPattern},
  };
  for (const auto& c : cases) {
    const Ran ran = pktmake(c.args);
    EXPECT_EQ(ran.status, 0);
    EXPECT_EQ(ran.err, "");
    // ".*" marks the cases that must print the exact help text; all other cases are matched as
    // regular expressions.
    if (c.out == ".*") {
      EXPECT_EQ(ran.out, make_help);
    } else {
      EXPECT_THAT(ran.out, MatchesRegex(c.out));
    }
  }

  // Version even with a terminal on standard input; help for a terminal alone.
  const Ran version = run({PKTCHECK_BINARY, {"-V"}, "", Stdin::Terminal, Stdout::Pipe, {}, dir_});
  // `-V` works even with a terminal on standard input, and a bare run with a terminal gives help
  // with status 0.
  EXPECT_EQ(version.status, 0);
  EXPECT_THAT(version.out, MatchesRegex(std::string("pktcheck ") + kVersionPattern));
  const Ran terminal = run({PKTCHECK_BINARY, {}, "", Stdin::Terminal, Stdout::Pipe, {}, dir_});
  EXPECT_EQ(terminal.status, 0);
  EXPECT_EQ(terminal.out, help(PKTCHECK_BINARY));
}

TEST_F(Programs, UnknownModeOrPassThrough) {
  // An unknown mode word prints its error to standard error and the help text to standard output,
  // with status 1. The empty word is just as unknown.
  const Ran unknown = pktmake({"bogus"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "Unknown mode: bogus\n");
  EXPECT_EQ(unknown.out, help(PKTMAKE_BINARY));

  const Ran empty = pktmake({""});
  EXPECT_EQ(empty.status, 1);
  EXPECT_EQ(empty.err, "Unknown mode: \n");

  // With a file of that name, the file passes through unchanged.
  const std::string packet = packet::create_plex("g", "a", "l", kTai, {}, "hi").value();
  write_file("bogus", packet);
  // The same single word becomes pass-through once a file of that name exists in the working
  // directory.
  const Ran through = pktmake({"bogus"});
  EXPECT_EQ(through.status, 0) << through.err;
  EXPECT_EQ(through.out, packet);

  // A file that is no packet.
  write_file("notes.txt", "just text\n");
  const Ran refused = pktmake({"notes.txt"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_THAT(refused.err, StartsWith("Error: Invalid packet format\n\nCaused by:\n    "));

  // Two words are no pass-through, even when the file exists.
  const Ran two = pktmake({"bogus", "x"});
  EXPECT_EQ(two.status, 1);
  EXPECT_EQ(two.err, "Unknown mode: bogus\n");
}

// Without a mode word, a key alone selects Seal. An explicit word, including "--blob", overrides
// it. A coordinate as the first argument means Plex.
TEST_F(Programs, ModeFromTheWordOrTheKey) {
  const std::string key = signing_key();
  const struct {
    std::vector<std::string> args;
    packet::PacketType type;
  } cases[] = {
      {{"-k", key}, packet::PacketType::Seal},
      {{"plex", "-k", key}, packet::PacketType::Plex},
      {{"seal", "-k", key}, packet::PacketType::Seal},
      {{"blob"}, packet::PacketType::Blob},
      {{"--blob", "-k", key}, packet::PacketType::Blob},
      {{"//g/a/l"}, packet::PacketType::Plex},
      {{"plex", "-V"}, packet::PacketType::Plex},  // -V after a mode word is ignored
  };
  for (const auto& c : cases) {
    const packet::Packet made = read(pktmake(c.args, "data"));
    EXPECT_EQ(made.packet_type(), c.type) << ::testing::PrintToString(c.args);
    EXPECT_EQ(made.data(), "data");
  }
}

// Order of precedence: -g/-a/-l first, then the coordinate argument, then VUSK_* variables, then
// the defaults u/index/root. A coordinate with a "|/plex" suffix still supplies group, app and
// location. Every packet also gets a TAI generated at run time.
TEST_F(Programs, CoordinateDefaultsAndEnvironment) {
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string group, app, location;
  } cases[] = {
      {{"plex"}, {}, "u", "index", "root"},
      {{"//g/a/l"}, {"VUSK_GROUP=h"}, "g", "a", "l"},
      {{"-g", "h", "//g/a/l"}, {}, "h", "a", "l"},
      {{"-a", "b", "-l", "m/n", "//g/a/l"}, {}, "g", "b", "m/n"},
      {{"plex"}, {"VUSK_GROUP=x", "VUSK_APP=y", "VUSK_LOCATION=z/w"}, "x", "y", "z/w"},
      {{"//g/a/l/|/plex"}, {"VUSK_LOCATION=z"}, "g", "a", "l"},
      // Only the first free argument can be the coordinate.
      {{"plex", "note", "//g/a/l"}, {}, "u", "index", "root"},
      // A value that is not valid Unicode counts as unset.
      {{"plex"}, {"VUSK_GROUP=\xff"}, "u", "index", "root"},
  };
  for (const auto& c : cases) {
    const packet::Packet made = read(pktmake(c.args, "", c.env));
    const auto parts = made.unpack();
    EXPECT_EQ(parts.group, c.group) << ::testing::PrintToString(c.args);
    EXPECT_EQ(parts.app, c.app);
    EXPECT_EQ(parts.location, c.location);
    ASSERT_TRUE(parts.tai);
    EXPECT_TRUE(packet::parse_tai(*parts.tai));
  }
}

// Each refusal prints "Error: " and the outermost message; deeper causes follow under "Caused
// by:". The status is 1, and nothing reaches standard output even though input is given.
TEST_F(Programs, RefusalsOfPktmake) {
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string err;
  } cases[] = {
      {{"blob", "-H", "A: b"}, {}, "Error: Blob mode does not accept custom headers\n"},
      {{"seal"}, {}, "Error: Signing key required for seal mode\n"},
      {{"seal", "-k", verification_key()}, {}, "Error: Expected &. signing key, got " + verification_key() + "\n"},
      // Set but empty counts.
      {{"plex"}, {"VUSK_GROUP="}, "Error: Invalid Group: empty\n"},
      // A coordinate supplies its location even when empty.
      {{"//g/a"}, {"VUSK_LOCATION=z"}, "Error: Invalid Location: empty\n"},
      {{"//g/{a}/l"}, {}, "Error: invalid coordinate: URC cannot contain curly braces\n"},
      // A signing key where an address belongs is never echoed.
      {{"plex", "////" + signing_key()}, {},
       "Error: invalid coordinate: expected one of type ['B', 'P', 'S'], got &.<redacted>\n"},
      {{"//g/a/l/|/seal/" + signing_key()}, {},
       "Error: invalid coordinate: expected one of type ['V'], got &.<redacted>\n"},
      {{"plex", "--bogus"}, {}, "Error: Unrecognized option: 'bogus'\n"},
      {{"-g", "a", "-g", "b"}, {}, "Error: Option 'group' given more than once\n"},
      {{"plex", "-t"}, {}, "Error: Argument to option 't' missing\n"},
      {{"-t", "yesterday"}, {}, "Error: TAI must be 20 chars, got 9\n"},
      {{"-H", "NoSeparator"}, {}, "Error: Invalid header format 'NoSeparator'. Expected 'Name: Value'\n"},
      {{"--max-size", "lots"}, {},
       "Error: Invalid number in size\n\nCaused by:\n    invalid digit found in string\n"},
      {{"-f", "missing.bin"}, {},
       "Error: Failed to open: missing.bin\n\nCaused by:\n    No such file or directory (os error 2)\n"},
  };
  for (const auto& c : cases) {
    const Ran ran = pktmake(c.args, "data", c.env);
    EXPECT_EQ(ran.status, 1) << ::testing::PrintToString(c.args);
    EXPECT_EQ(ran.err, c.err);
    EXPECT_EQ(ran.out, "");
  }
}

// Each pktcheck error is "pktcheck: " followed by the message chain on a single line. The status
// follows the same table as the in-process tests.
TEST_F(Programs, RefusalsOfPktcheck) {
  const std::string seal =
      packet::create_seal(signing_key(), "g", "a", "l", kTai, {}, "hello").value();
  std::string changed = seal;
  changed.back() = 'X';
  const std::string plex = packet::create_plex("g", "a", "l", kTai, {}, "hello").value();
  const struct {
    std::vector<std::string> args;
    std::string input;
    std::string err_start;
    int status;
  } cases[] = {
      {{}, "", "pktcheck: Failed to parse packet: ", 6},
      {{}, changed, "pktcheck: Failed to parse packet: ", 6},
      {{"--from-trailer"}, seal, "pktcheck: Failed to parse trailer format: ", 6},
      {{"--verify"}, plex, "pktcheck: Not a Seal packet - cannot verify signature\n", 1},
      // Refused before the input, which is no packet, is read.
      {{"--headers", "--data"}, "not a packet",
       "pktcheck: Options --headers, --data, --verify, --to-trailer, --from-trailer are "
       "mutually exclusive\n",
       1},
      {{"--nope"}, seal, "pktcheck: Unrecognized option: 'nope'\n", 1},
      {{"--unparseable"}, seal, "pktcheck: Unrecognized option: 'unparseable'\n", 6},
  };
  for (const auto& c : cases) {
    const Ran ran = pktcheck(c.args, c.input);
    EXPECT_EQ(ran.status, c.status) << c.err_start;
    EXPECT_THAT(ran.err, StartsWith(c.err_start));
    // The only newline is the last character, so the error is exactly one line.
    EXPECT_EQ(ran.err.find('\n'), ran.err.size() - 1) << "one line: " << ran.err;
    EXPECT_EQ(ran.out, "");
  }
}

TEST_F(Programs, PlexRoundTrip) {
  const Ran made = pktmake({"plex", "//g/a/l"}, "hi");
  ASSERT_EQ(made.status, 0) << made.err;
  const Ran checked = pktcheck({}, made.out);
  EXPECT_EQ(checked.status, 0) << checked.err;
  // "P." plus 43 hash characters plus ".H3" plus the newline gives 2 + 43 + 3 + 1 = 49 bytes.
  EXPECT_THAT(checked.out, MatchesRegex("P\\.[0-9A-Za-z_~]{43}\\.H3\n"));
  EXPECT_EQ(checked.out.size(), 49u);
}

// The seal is built whole and then streamed twice, once from standard input and once from a file
// with a limit equal to the data size in bytes. Both trailers, converted back, must equal the
// whole output byte for byte and give the same hash.
TEST_F(Programs, StreamedSealEqualsTheWholeOne) {
  const std::string key = signing_key();
  const std::string data = sample_data(40000);  // three pieces, cut through escape patterns
  write_file("data.bin", data);
  const std::vector<std::string> common = {"seal", "-k", key, "-t", kTai, "-H", "B: 2",
                                           "-H", "A: 1", "//g/a/l"};
  auto with = [&](std::vector<std::string> extra) {
    // Extra options go after the common ones, so the coordinate is not the last argument in the
    // streamed runs.
    std::vector<std::string> args = common;
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };

  const Ran whole = pktmake(with({}), data, {kSeedSetting});
  ASSERT_EQ(whole.status, 0) << whole.err;
  const Ran hash = pktcheck({}, whole.out);
  ASSERT_EQ(hash.status, 0) << hash.err;
  ASSERT_THAT(hash.out, StartsWith("S."));

  // From standard input and from a file, with a limit that just fits.
  for (const auto& extra : {std::vector<std::string>{"-S"},
                            std::vector<std::string>{"--stream", "-f", "data.bin", "--max-size",
                                                     std::to_string(data.size()) + "B"}}) {
    const Ran streamed = pktmake(with(extra), data, {kSeedSetting});
    ASSERT_EQ(streamed.status, 0) << streamed.err;
    EXPECT_THAT(streamed.out, StartsWith(kStreamMark + ": S //g/a/l/|/seal/"));
    const Ran normal = pktcheck({"--from-trailer"}, streamed.out);
    ASSERT_EQ(normal.status, 0) << normal.err;
    EXPECT_EQ(normal.out, whole.out);
    EXPECT_EQ(pktcheck({}, normal.out).out, hash.out);
  }

  const Ran verified = pktcheck({"--verify"}, whole.out);
  EXPECT_EQ(verified.status, 0);
  EXPECT_EQ(verified.out, "Signature valid\nSeal-By: " + verification_key() + "\n");
}

TEST_F(Programs, TrailerConversionKeepsTheHash) {
  // No -t here, so the TAI is generated, yet the hash must survive the trip to trailer form and
  // back.
  const Ran made = pktmake({"seal", "-k", signing_key(), "//g/a/l"}, sample_data(1000));
  ASSERT_EQ(made.status, 0) << made.err;
  const Ran trailer = pktcheck({"--to-trailer"}, made.out);
  ASSERT_EQ(trailer.status, 0) << trailer.err;
  const Ran normal = pktcheck({"--from-trailer"}, trailer.out);
  ASSERT_EQ(normal.status, 0) << normal.err;
  EXPECT_EQ(pktcheck({}, normal.out).out, pktcheck({}, made.out).out);
}

TEST_F(Programs, StreamingPastTheLimitFails) {
  // "1K" is 1024 bytes, so 20000 bytes exceed it, and the stream must end without its closing
  // line.
  const Ran ran = pktmake({"plex", "-S", "--max-size", "1K"}, std::string(20000, 'x'));
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.err, "Error: Data size exceeds 1024 byte limit\n");
  EXPECT_EQ(ran.out.find("\n" + kStreamMark + ": B."), std::string::npos);
}

TEST_F(Programs, ClosedAndBrokenStandardStreams) {
  // A closed standard input reads as empty.
  const Ran no_input = run({PKTCHECK_BINARY, {}, "", Stdin::Closed, Stdout::Pipe, {}, dir_});
  // Empty input is no packet, so the run fails with the parse status 6.
  EXPECT_EQ(no_input.status, 6);
  EXPECT_THAT(no_input.err, StartsWith("pktcheck: Failed to parse packet: "));

  // A closed standard output swallows the packet.
  const Ran no_output = run({PKTMAKE_BINARY, {"blob"}, "x", Stdin::Pipe, Stdout::Closed, {}, dir_});
  // The packet is written into nothing, and the run still counts as a success.
  EXPECT_EQ(no_output.status, 0) << no_output.err;

  // Output into a pipe nobody reads is an error, not a silent death.
  const Ran broken = run({PKTMAKE_BINARY, {"blob"}, "x", Stdin::Pipe, Stdout::BrokenPipe, {}, dir_});
  // The write error becomes an ordinary error message with status 1.
  EXPECT_EQ(broken.status, 1);
  EXPECT_EQ(broken.err, "Error: Broken pipe (os error 32)\n");
}

}  // namespace
}  // namespace vusk::cli::testing
