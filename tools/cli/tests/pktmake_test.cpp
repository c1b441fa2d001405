/*
 * Tests the building blocks of pktmake: size and header parsing, option validation, whole-packet
 * and streaming creation, pass-through of existing packet files, input selection and the help
 * text. Option cases start from `plex_options`, a valid Plex setup, and change one field at a
 * time. Streaming output is turned back into a normal packet with `trailer_to_packet` and compared
 * with `create_packet`, so both paths must give identical bytes for every mode and for both spool
 * kinds. File tests use the `PacketFiles` fixture, which owns a temporary directory for the
 * lifetime of each test.
 */
#include "vusk/cli/pktmake.hpp"

#include <unistd.h>

#include <cstdio>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support.hpp"
#include "vusk/packet/build.hpp"
#include "vusk/packet/read.hpp"
#include "vusk/packet/tai.hpp"
#include "vusk/packet/trailer_convert.hpp"
#include "vusk/testsupport/temp_dir.hpp"

namespace vusk::cli::pktmake {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace vusk::cli::testing;

// The messages of an error, outermost first.
std::vector<std::string> chain_of(const Error& error) { return error.chain(); }

// Units are single letters in either case and are powers of 1024: "2M" is 2 × 1048576 = 2097152.
// Surrounding whitespace and one leading plus are allowed. At the top end, 17179869183G is the
// largest count whose product with 2^30 still fits: 17179869183 × 1073741824 = 2^64 − 2^30.
TEST(ParseSize, AcceptsNumbersWithUnits) {
  const struct {
    std::string text;
    std::uint64_t bytes;
  } cases[] = {
      {"0", 0},
      {"100", 100},
      {"  64 ", 64},
      {"\t7\n", 7},
      {"+5", 5},
      {"3B", 3},
      {"3b", 3},
      {"1K", 1024},
      {"2k", 2048},
      {"2M", 2097152},
      {"100m", 104857600},
      {"1G", 1073741824},
      {"2g", 2147483648},
      {"+1G", 1073741824},
      {"18446744073709551615", 18446744073709551615u},
      {"17179869183G", 17179869183ull * 1073741824ull},
  };
  for (const auto& c : cases) {
    auto size = parse_size(c.text);
    ASSERT_TRUE(size) << c.text << ": " << size.error().full();
    EXPECT_EQ(*size, c.bytes) << c.text;
  }
}

// Whitespace-only text fails before any number is parsed. Every other refusal is a two-level
// chain: "Invalid number in size" outside, the integer parser's message inside. A lone unit leaves
// an empty number, and a sign without digits, a minus, a fraction, an inner space or a two-letter
// unit all count as bad digits.
TEST(ParseSize, RefusesWhatIsNoSize) {
  const struct {
    std::string text;
    std::vector<std::string> chain;
  } cases[] = {
      {"", {"Empty size string"}},
      {"   ", {"Empty size string"}},
      {"K", {"Invalid number in size", "cannot parse integer from empty string"}},
      {"+", {"Invalid number in size", "invalid digit found in string"}},
      {"+M", {"Invalid number in size", "invalid digit found in string"}},
      {"-1", {"Invalid number in size", "invalid digit found in string"}},
      {"1.5M", {"Invalid number in size", "invalid digit found in string"}},
      {"10X", {"Invalid number in size", "invalid digit found in string"}},
      {"1 K", {"Invalid number in size", "invalid digit found in string"}},
      {"1KB", {"Invalid number in size", "invalid digit found in string"}},
      {"++1", {"Invalid number in size", "invalid digit found in string"}},
      {"18446744073709551616", {"Invalid number in size", "number too large to fit in target type"}},
      // The count itself must fit as well.
      {"17179869184G", {"Invalid number in size", "number too large to fit in target type"}},
  };
  // Overflow in the unit multiplication is reported with the same message as a number too long for
  // 64 bits, as the 17179869184G case expects.
  for (const auto& c : cases) {
    auto size = parse_size(c.text);
    ASSERT_FALSE(size) << c.text;
    EXPECT_EQ(chain_of(size.error()), c.chain) << c.text;
  }
}

// Splitting happens at the first ": ", so any later ": " and any extra leading space stay in the
// value. The name is not checked here. A whole text of 1024 bytes is the largest accepted: "N: "
// (3 bytes) plus 1021.
TEST(ParseHeader, SplitsAtTheFirstSeparator) {
  const struct {
    std::string text, name, value;
  } cases[] = {
      {"Name: Value", "Name", "Value"},
      {"Name: a: b", "Name", "a: b"},
      {"Name:  lead", "Name", " lead"},
      {"X-Uni: caf\xC3\xA9 \xE2\x82\xAC", "X-Uni", "caf\xC3\xA9 \xE2\x82\xAC"},
      // The name is the builders' to check.
      {": v", "", "v"},
      {"Bad Name: v", "Bad Name", "v"},
      {"N: " + std::string(1021, 'v'), "N", std::string(1021, 'v')},  // 1024 bytes in all
  };
  for (const auto& c : cases) {
    auto header = parse_header(c.text);
    ASSERT_TRUE(header) << c.text << ": " << header.error().full();
    EXPECT_EQ(header->first, c.name);
    EXPECT_EQ(header->second, c.value);
  }
}

// Length is checked on the whole text first, then the ": " separator. An empty value and trailing
// whitespace, newline included, give "Invalid header value". Control characters cover tab, CR, DEL
// and C1 characters written in UTF-8, such as U+0085 and U+009F.
TEST(ParseHeader, RefusesBadText) {
  const struct {
    std::string text, message;
  } cases[] = {
      {"N: " + std::string(1022, 'v'), "Header too large: 1025 bytes (max 1024)"},
      {"NoSeparator", "Invalid header format 'NoSeparator'. Expected 'Name: Value'"},
      {"Name:Value", "Invalid header format 'Name:Value'. Expected 'Name: Value'"},
      {"Name: ", "Invalid header value: ''"},
      {"Name: v ", "Invalid header value: 'v '"},
      {"Name: v\n", "Invalid header value: 'v\n'"},
      {"Name: a\tb", "Header value contains control character"},
      {"Name: a\rb", "Header value contains control character"},
      {"Name: a\x7f", "Header value contains control character"},
      {"Name: a\xC2\x85z", "Header value contains control character"},  // U+0085
      {"Name: a\xC2\x9Fz", "Header value contains control character"},  // U+009F
  };
  for (const auto& c : cases) {
    auto header = parse_header(c.text);
    ASSERT_FALSE(header) << c.text;
    EXPECT_EQ(header.error().full(), c.message);
  }
  // U+00A0 is no control character.
  EXPECT_TRUE(parse_header("Name: a\xC2\xA0z"));
}

// A Plex configuration that passes validation: coordinate "g/a/l" and the fixed test TAI. The
// default mode produces a Plex packet, as BuildsEachMode shows.
PktmakeOptions plex_options() {
  PktmakeOptions options;
  options.group = "g";
  options.app = "a";
  options.location = "l";
  options.tai = kTai;
  return options;
}

// Blob mode skips the coordinate, TAI and key checks but refuses headers. In seal mode the
// coordinate is checked before the key, and a key is checked for length before its "&." prefix, so
// a verification key of the right length is refused by its prefix.
TEST(PktmakeOptions, ValidateChecksWhatTheModeNeeds) {
  const struct {
    std::string name;
    std::function<void(PktmakeOptions&)> change;
    std::optional<std::string> message;  // nothing: passes
  } cases[] = {
      {"plex", [](PktmakeOptions&) {}, std::nullopt},
      {"blob ignores coordinate, TAI and key",
       [](PktmakeOptions& o) {
         o.mode = Mode::Blob;
         o.group = "";
         o.location = "/bad/";
         o.tai = "never";
         o.key = "nonsense";
       },
       std::nullopt},
      {"blob with headers",
       [](PktmakeOptions& o) {
         o.mode = Mode::Blob;
         o.headers = {{"A", "b"}};
       },
       "Blob mode does not accept custom headers"},
      {"empty group", [](PktmakeOptions& o) { o.group = ""; }, "Invalid Group: empty"},
      {"bad app", [](PktmakeOptions& o) { o.app = "a|b"; },
       "Invalid App: contains forbidden characters"},
      {"bad location", [](PktmakeOptions& o) { o.location = "x/../y"; },
       "Invalid Location: cannot contain '.' or '..' components (got x/../y)"},
      {"bad TAI", [](PktmakeOptions& o) { o.tai = "12"; }, "TAI must be 20 chars, got 2"},
      {"seal without key", [](PktmakeOptions& o) { o.mode = Mode::Seal; },
       "Signing key required for seal mode"},
      {"seal with a key that is no typed text",
       [](PktmakeOptions& o) {
         o.mode = Mode::Seal;
         o.key = "&.short.H3";
       },
       "Invalid input size: Expected 48 chars, got 10"},
      {"seal with a verification key",
       [](PktmakeOptions& o) {
         o.mode = Mode::Seal;
         o.key = verification_key();
       },
       "Expected &. signing key, got " + verification_key()},
      {"seal checks the coordinate before the key",
       [](PktmakeOptions& o) {
         o.mode = Mode::Seal;
         o.group = "";
       },
       "Invalid Group: empty"},
      {"seal", [](PktmakeOptions& o) {
         o.mode = Mode::Seal;
         o.key = signing_key();
       },
       std::nullopt},
  };
  // Each case changes its own fresh copy, so one case's changes never reach the next.
  for (const auto& c : cases) {
    PktmakeOptions options = plex_options();
    c.change(options);
    auto valid = options.validate();
    if (!c.message) {
      EXPECT_TRUE(valid) << c.name << ": " << valid.error().full();
    } else {
      ASSERT_FALSE(valid) << c.name;
      EXPECT_EQ(valid.error().full(), *c.message) << c.name;
    }
  }
}

// A set TAI is returned unchanged. Without one, every call makes a new TAI that `parse_tai`
// accepts and that compares greater, as strings, than one made earlier.
TEST(PktmakeOptions, TaiOrNowGivesTheTaiOrANewOne) {
  PktmakeOptions options = plex_options();
  EXPECT_EQ(options.tai_or_now(), kTai);
  options.tai.reset();
  const std::string first = options.tai_or_now();
  EXPECT_TRUE(packet::parse_tai(first));
  EXPECT_LT(first, options.tai_or_now());
}

// The headers are given as B then A but come out sorted by name, right after TAI. Seal adds a
// Seal-By header holding the verification key. Blob ignores the coordinate and TAI entirely and
// equals `create_blob`. A missing key is refused by `create_packet` itself, not only by
// `validate`.
TEST(CreatePacket, BuildsEachMode) {
  PktmakeOptions options = plex_options();
  options.headers = {{"B", "2"}, {"A", "1"}};

  auto plex = create_packet(options, "hi");
  ASSERT_TRUE(plex) << plex.error().full();
  auto read = packet::read_packet_view(*plex);
  ASSERT_TRUE(read) << read.error().full();
  EXPECT_EQ(read->packet_type(), packet::PacketType::Plex);
  EXPECT_EQ(read->data(), "hi");
  EXPECT_THAT(std::string(read->header_bytes()), HasSubstr("TAI: " + kTai + "\nA: 1\nB: 2\n"));

  options.mode = Mode::Seal;
  options.key = signing_key();
  auto seal = create_packet(options, "hi");
  ASSERT_TRUE(seal) << seal.error().full();
  auto sealed = packet::read_packet_view(*seal);
  ASSERT_TRUE(sealed) << sealed.error().full();
  EXPECT_EQ(sealed->header("Seal-By"), verification_key());

  options.mode = Mode::Blob;
  options.headers.clear();
  auto blob = create_packet(options, "hi");
  ASSERT_TRUE(blob);
  EXPECT_EQ(*blob, packet::create_blob("hi").value());

  options.mode = Mode::Seal;
  options.key.reset();
  EXPECT_EQ(create_packet(options, "hi").error().full(), "Signing key required for seal mode");
}

// `read_whole_input` stops at `kMaxData + 1` bytes, one past the builder's limit, so the size
// error comes from `create_packet`. Buffering may read ahead, but by less than 128 KiB.
TEST(CreatePacket, OversizedInputFailsInTheBuilderWithoutBeingReadWhole) {
  EndlessReader input(1ull << 40);  // a terabyte that never exists
  auto data = read_whole_input(input);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->size(), packet::kMaxData + 1);
  EXPECT_LT(input.consumed(), packet::kMaxData + 128 * 1024);

  auto built = create_packet(plex_options(), *data);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().full(), "Data size exceeds 32 MiB limit");
}

// Streams `data` with `options` into a string; a memory spool unless asked.
Result<std::string> stream(const PktmakeOptions& options, const std::string& data,
                           bool file_spool = false) {
  StringReader input(data);
  StringWriter out;
  // Passing nullptr instead of a memory spool is how the file-spool variant is asked for.
  // `VUSK_TRY` returns the error at once, so the caller never sees partial output.
  VUSK_TRY(create_packet_streaming(options, input, out,
                                   file_spool ? nullptr : packet::make_memory_spool()));
  return out.text();
}

// Sorting is stable: the two "a" headers keep their given order, "1" before "0". Converting the
// trailer back must give `create_packet`'s bytes, so both paths must sort the same way.
TEST(CreatePacketStreaming, SortsHeadersStablyByName) {
  PktmakeOptions options = plex_options();
  options.headers = {{"b", "2"}, {"a", "1"}, {"a", "0"}};
  auto trailer = stream(options, "hi");
  ASSERT_TRUE(trailer) << trailer.error().full();
  EXPECT_THAT(*trailer, HasSubstr("TAI: " + kTai + "\na: 1\na: 0\nb: 2\n"));

  auto normal = packet::trailer_to_packet(*trailer);
  ASSERT_TRUE(normal) << normal.error().full();
  EXPECT_EQ(normal->bytes(), create_packet(options, "hi").value());
}

TEST(CreatePacketStreaming, EqualsTheWholePacketForEveryMode) {
  // Several input pieces, each cut through escape patterns.
  const std::string data = sample_data(3 * kStreamPiece + 100);
  for (const Mode mode : {Mode::Blob, Mode::Plex, Mode::Seal}) {
    PktmakeOptions options = plex_options();
    options.mode = mode;
    if (mode != Mode::Blob) options.headers = {{"X-Note", "n"}};
    if (mode == Mode::Seal) options.key = signing_key();
    for (const bool file_spool : {false, true}) {
      // The streamed and whole packets are each built in a fresh thread before their bytes are
      // compared.
      auto trailer = in_fresh_thread([&] { return stream(options, data, file_spool); });
      ASSERT_TRUE(trailer) << trailer.error().full();
      EXPECT_THAT(*trailer, StartsWith(kStreamMark + ": "));
      auto normal = packet::trailer_to_packet(*trailer);
      ASSERT_TRUE(normal) << normal.error().full();
      const std::string whole = in_fresh_thread([&] { return create_packet(options, data).value(); });
      EXPECT_EQ(normal->bytes(), whole) << static_cast<int>(mode);
    }
  }
}

// A limit of 20000 bytes is only passed once the second piece has been read, so the first piece is
// already written by then. Failure therefore means no closing "B." line, not empty output.
TEST(CreatePacketStreaming, DataBeyondTheLimitFailsWithoutATrailer) {
  PktmakeOptions options = plex_options();
  options.max_size = 20000;  // passed in the second piece
  StringReader input(std::string(20001, 'x'));
  StringWriter out;
  auto done = create_packet_streaming(options, input, out, packet::make_memory_spool());
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().full(), "Data size exceeds 20000 byte limit");
  // The first piece went out; no closing line did.
  EXPECT_THAT(out.text(), StartsWith(kStreamMark + ": P //g/a/l/|/plex\n"));
  EXPECT_GE(out.text().size(), kStreamPiece);
  EXPECT_EQ(out.text().find("\n" + kStreamMark + ": B."), std::string::npos);

  // Exactly the limit is accepted.
  options.max_size = 20001;
  EXPECT_TRUE(stream(options, std::string(20001, 'x')));
  // Without a limit the default holds.
  options.max_size.reset();
  EndlessReader endless(kDefaultStreamMaxSize + 1);
  StringWriter sink;
  auto beyond = create_packet_streaming(options, endless, sink, packet::make_memory_spool());
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().full(), "Data size exceeds 33554432 byte limit");
}

TEST(CreatePacketStreaming, FailuresEndTheStream) {
  PktmakeOptions options = plex_options();
  // A bad header name fails before any data goes out.
  options.headers = {{"Group", "x"}};
  StringReader input("data");
  StringWriter out;
  auto refused = create_packet_streaming(options, input, out, packet::make_memory_spool());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full(), "Reserved header name: Group");
  EXPECT_EQ(out.text(), "");

  // Options are checked first.
  options.headers.clear();
  options.mode = Mode::Seal;
  EXPECT_EQ(stream(options, "x").error().full(), "Signing key required for seal mode");

  // A read error ends it with that error.
  options.mode = Mode::Plex;
  // A read error passes through as it is, without a wrapping message.
  FailingReader failing("some bytes");
  auto broken = create_packet_streaming(options, failing, out, packet::make_memory_spool());
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().full(), "Input/output error (os error 5)");
}

// Gives each test its own temporary directory; `write_file` returns the full path of the file it
// wrote.
class PacketFiles : public ::testing::Test {
 protected:
  std::string write_file(const std::string& name, const std::string& bytes) {
    return temp_.write_file(name, bytes);
  }

  // Declared before `dir_`, so it is constructed first; `dir_` reads its path during its own
  // initialization.
  const testsupport::TempDir temp_{"vusk-cli-test"};
  const std::string dir_ = temp_.path();
};

TEST_F(PacketFiles, PassthroughGivesAValidPacketUnchanged) {
  const std::string packet = create_packet(plex_options(), "hi").value();
  auto bytes = passthrough(write_file("p.vusk", packet));
  ASSERT_TRUE(bytes) << bytes.error().full();
  EXPECT_EQ(*bytes, packet);
}

// Pass-through accepts exactly one whole packet: plain text and two packets back to back are both
// refused. Read failures name the file and carry the OS error underneath.
TEST_F(PacketFiles, PassthroughRefusesWhatIsNoPacket) {
  auto text = passthrough(write_file("t.txt", "just text\n"));
  ASSERT_FALSE(text);
  ASSERT_EQ(text.error().chain().size(), 2u);
  EXPECT_EQ(text.error().message(), "Invalid packet format");

  const std::string packet = create_packet(plex_options(), "hi").value();
  auto trailing = passthrough(write_file("two.vusk", packet + packet));
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().message(), "Invalid packet format");

  auto missing = passthrough(dir_ + "/missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().chain(),
            (std::vector<std::string>{"Failed to read file: " + dir_ + "/missing",
                                      "No such file or directory (os error 2)"}));

  auto directory = passthrough(dir_);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().chain(),
            (std::vector<std::string>{"Failed to read file: " + dir_,
                                      "Is a directory (os error 21)"}));
}

// With no path, the given standard-input reader is used. With a path the file is opened, and an
// open failure reads "Failed to open" rather than pass-through's "Failed to read file".
TEST_F(PacketFiles, GetInputOpensTheFileOrLendsStandardInput) {
  StringReader stdin_reader("from stdin");
  auto from_stdin = get_input(std::nullopt, stdin_reader);
  ASSERT_TRUE(from_stdin);
  EXPECT_EQ(read_whole_input(**from_stdin).value(), "from stdin");

  auto from_file = get_input(write_file("in", "from file"), stdin_reader);
  ASSERT_TRUE(from_file);
  EXPECT_EQ(read_whole_input(**from_file).value(), "from file");

  auto missing = get_input(dir_ + "/none", stdin_reader);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().chain(),
            (std::vector<std::string>{"Failed to open: " + dir_ + "/none",
                                      "No such file or directory (os error 2)"}));
}

TEST(PrintHelp, WritesTheHelpText) {
  StringWriter out;
  ASSERT_TRUE(print_help(out));
  // Compared in full, so any change to the wording must be made here too. The end-to-end tests
  // check only the first line.
  EXPECT_EQ(out.text(),
            "vusk pktmake - Make Packet Tool\n"
            "\n"
            "Usage: vusk pktmake <mode> [options] [//group/app/location] < data\n"
            "       vusk pktmake <file>              # Pass-through mode\n"
            "\n"
            "Modes:\n"
            "  blob                    Create Blob packet\n"
            "  plex                    Create Plex packet (default)\n"
            "  seal -k <key>           Create Seal packet\n"
            "\n"
            "Options:\n"
            "  //group/app/location    Set coordinate (alternative to -g/-a/-l)\n"
            "  -f <file>               Read data from file (default: stdin)\n"
            "  -g <group>              Set Group (default: 'u')\n"
            "  -a <app>                Set App (default: 'index')\n"
            "  -l <location>           Set Location (default: 'root')\n"
            "  -t <tai>                Set TAI timestamp (default: now)\n"
            "  -k <key>                Signing key (&.xxx.H3) for seal mode\n"
            "  -H <header>             Add custom header 'Name: Value' (repeatable)\n"
            "  -S, --stream            Output in trailer format (streaming)\n"
            "  --max-size <size>       Max data size for streaming (e.g., 100M, 1G)\n"
            "  -h, --help              Show this help\n"
            "  -V, --version           Show version\n"
            "\n"
            "Examples:\n"
            "  echo 'hello' | vusk pktmake blob\n"
            "  echo 'hello' | vusk pktmake plex //mygroup/myapp/doc\n"
            "  echo 'hello' | vusk pktmake seal -k '&.xxx.H3' //mygroup/myapp/doc\n"
            "  cat huge.bin | vusk pktmake plex //g/a/loc --stream --max-size 100M\n"
            "  vusk pktmake existing.vusk     # Validate and output existing packet\n");
}

}  // namespace
}  // namespace vusk::cli::pktmake
