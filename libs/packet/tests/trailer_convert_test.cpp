/*
 * Tests trailer_to_packet, which reads a stream-marked trailer, rebuilds the packet, checks every
 * declared hash and returns it. A trailer is an opening line with an optional
 * //group/app/location/|/type coordinate, then data and a blob closing line, then plex headers and
 * a plex closing line, then Seal-By and Seal-Sig and a seal closing line. It also tests
 * packet_to_trailer, which writes a packet through a callback. Trailers come from TrailerWriter
 * via write_all, and most failing inputs are those trailers with one piece replaced, cut or moved.
 * Further tests cover round trips, storage handed in, large and chunk-edge data, and the opening,
 * header and closing parsers alone.
 */
#include "vusk/packet/trailer_convert.hpp"

#include <gtest/gtest.h>

#include "trailer_test_support.hpp"
#include "vusk/common/fail.hpp"
#include "vusk/vsb3/b64a.hpp"
#include "vusk/vsb3/schnorr.hpp"

namespace vusk::packet {
namespace {

using namespace trailer_testing;

// Data holding the stream-mark pattern, so every trailer built from it must escape it.
const std::string kData = "d" + kSM + ":x\n";

// Blob trailer with the default size limit; only the trailer text of the write_all result is kept.
std::string blob_trailer() {
  return write_all(TrailerWriter::blob_with_max_size(kDefaultTrailerMaxSize), {kData}).trailer;
}
// Plex and seal trailers share coordinates and the extra headers A and Zed, so cases can edit the
// same substrings in both.
std::string plex_trailer() {
  return write_all(TrailerWriter::plex_with_max_size("g", "a", "l/m", kTai, 100).value(), {kData},
                   {{"A", "1"}, {"Zed", "z"}})
      .trailer;
}
std::string seal_trailer() {
  return write_all(TrailerWriter::seal(signing_key(), "g", "a", "l/m", kTai).value(), {kData},
                   {{"A", "1"}, {"Zed", "z"}})
      .trailer;
}

// Fails the test when `from` is absent and then returns the text unchanged, so a stale pattern
// shows up instead of passing silently.
std::string replace_first(std::string text, std::string_view from, std::string_view to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The trailer with one character of its last hash line changed.
std::string other_declared_hash(std::string trailer) {
  // Six bytes from the end lies inside the final hash, ahead of its last characters and LF;
  // toggling between A and B always changes it.
  char& c = trailer[trailer.size() - 6];
  c = c == 'A' ? 'B' : 'A';
  return trailer;
}

// The part of a trailer before its blob closing line, and from it on.
std::pair<std::string, std::string> cut_at_blob_closing(const std::string& trailer) {
  // The first part ends before the LF that precedes the blob closing line; the second starts with
  // that LF.
  const std::size_t at = trailer.find("\n" + kSM + ": B.");
  return {trailer.substr(0, at), trailer.substr(at)};
}

TEST(TrailerToPacket, FailureMessages) {
  const std::string blob = blob_trailer();
  const std::string plex = plex_trailer();
  const std::string seal = seal_trailer();
  // Closing lines with their leading LF, used to cut trailers just before them.
  const std::string plex_closing = "\n" + kSM + ": P.";
  const std::string seal_closing = "\n" + kSM + ": S.";
  const auto plex_parts = cut_at_blob_closing(plex);
  struct Case {
    std::string name;
    std::string bytes;
    std::string message;
  };
  // Each input has one defect and the exact message expected. "plex without headers" joins
  // everything through the blob closing line to the plex closing line. "seal without Seal-By"
  // drops the line after the plex closing. The coordinate cases make the opening disagree with the
  // headers or lose //, /|/, app or location. The bad group is changed in both places, so only the
  // character rule fails.
  const Case cases[] = {
      {"empty", "", "Missing opening stream mark"},
      {"no stream mark", "🖧: B\n\n🖧: B.x.H3\n", "Missing opening stream mark"},
      {"mark and blank only", kSM + ": ", "Missing packet type"},
      {"type N", kSM + ": N\n", "Unknown packet type in trailer format: N"},
      {"type byte not ASCII", kSM + ": \xC3", "Unknown packet type in trailer format: \xC3\x83"},
      {"blob opening with coordinate",
       replace_first(blob, kSM + ": B\n", kSM + ": B //g/a/l/|/plex\n"),
       "Invalid blob trailer opening"},
      {"blob without closing", kSM + ": B\nabc\n", "Missing blob closing mark"},
      {"plex without LF", kSM + ": P //g/a/l/|/plex", "Missing newline in plex trailer opening"},
      {"seal without LF", kSM + ": S", "Missing newline in seal trailer opening"},
      {"plex without blob closing", kSM + ": P\nabc\n", "Missing blob closing mark"},
      {"plex without plex closing", plex.substr(0, plex.find(plex_closing)) + "\n",
       "Missing plex closing mark"},
      {"seal without seal closing", seal.substr(0, seal.find(seal_closing)) + "\n",
       "Missing seal closing mark"},
      {"plex without headers",
       plex_parts.first + plex_parts.second.substr(0, plex_parts.second.find('\n', 1)) +
           plex.substr(plex.find(plex_closing)),
       "Missing Group header"},
      {"plex header without colon", replace_first(plex, "\nA: 1\n", "\nA 1\n"),
       "Invalid header format"},
      {"plex without TAI", replace_first(plex, "TAI: " + kTai + "\n", ""), "Missing TAI header"},
      {"seal without Seal-By",
       seal.substr(0, seal.find('\n', seal.find(plex_closing) + 1)) +
           seal.substr(seal.find(seal_closing)),
       "Missing Seal-By header"},
      {"seal with another header", replace_first(seal, "Seal-Sig: ", "Seal-Foo: "),
       "Unexpected header in seal section: Seal-Foo"},
      {"seal without Seal-Sig", replace_first(seal, "Seal-Sig: ", "Seal-By: "),
       "Missing Seal-Sig header"},
      {"opening names another group", replace_first(plex, "P //g/", "P //h/"),
       "Opening coordinate group 'h' does not match header 'g'"},
      {"opening names another app", replace_first(seal, "S //g/a/", "S //g/b/"),
       "Opening coordinate app 'b' does not match header 'a'"},
      {"opening names another location", replace_first(plex, "/l/m/|", "/l/n/|"),
       "Opening coordinate location 'l/n' does not match header 'l/m'"},
      {"opening without //", replace_first(plex, "P //g", "P g"),
       "Opening coordinate must start with //"},
      {"opening without /|/", replace_first(plex, "/|/plex", "/plex"),
       "Opening coordinate missing /|/"},
      {"opening without app", replace_first(plex, "//g/a/l/m/|", "//g/|"),
       "Opening coordinate missing app segment"},
      {"opening without location", replace_first(plex, "//g/a/l/m/|", "//g/a/|"),
       "Opening coordinate missing location segment"},
      {"plex with a bad group", replace_first(replace_first(plex, "Group: g", "Group: a|b"),
                                              "//g/", "//a|b/"),
       "Invalid Group: contains forbidden characters"},
  };
  for (const Case& c : cases) {
    auto packet = trailer_to_packet(c.bytes);
    // Stops on an unexpected success, so error() is never read from a success.
    ASSERT_FALSE(packet.has_value()) << c.name;
    EXPECT_EQ(packet.error().message(), c.message) << c.name;
  }
}

TEST(TrailerToPacket, Utf8FaultsCarryTheirContext) {
  const std::string plex = plex_trailer();
  struct Case {
    std::string bytes;
    std::string context;
  };
  // A lone 0xFF, or a 0xC3 lead byte followed by ASCII, is placed in the opening line, a plex
  // header, the last hash line (the character before its trailing H3 and LF) and the seal headers.
  const Case cases[] = {
      {replace_first(plex, "P //g/", "P //\xFF/"), "Invalid UTF-8 in opening line"},
      {replace_first(plex, "A: 1", "A: \xFF"), "Invalid UTF-8 in headers"},
      {plex.substr(0, plex.size() - 4) + "\xFF" + "H3\n", "Invalid UTF-8 in hash line"},
      {replace_first(seal_trailer(), "Seal-Sig: ", "Seal-Sig: \xC3"),
       "Invalid UTF-8 in seal headers"},
  };
  for (const Case& c : cases) {
    auto packet = trailer_to_packet(c.bytes);
    ASSERT_FALSE(packet.has_value()) << c.context;
    EXPECT_EQ(packet.error().message(), c.context);
    // The message names only where the fault was; the root cause carries the utf-8 detail.
    EXPECT_NE(packet.error().root_cause().find("utf-8"), std::string::npos) << c.context;
  }
}

TEST(TrailerToPacket, AnyChangeIsAHashMismatch) {
  struct Case {
    std::string name;
    std::string bytes;
  };
  const std::string blob = blob_trailer();
  const std::string plex = plex_trailer();
  const std::string seal = seal_trailer();
  // Edits to data, headers, signature, declared hash or trailing bytes all surface as hash
  // mismatches. Reordering extra headers is a mismatch in a seal but accepted in a plex (see
  // Accepts).
  const Case cases[] = {
      {"blob data byte", replace_first(blob, "d", "e")},
      {"plex data byte", replace_first(plex, "\nd", "\ne")},
      {"seal data byte", replace_first(seal, "\nd", "\ne")},
      {"plex header value", replace_first(plex, "Zed: z", "Zed: y")},
      {"seal header value", replace_first(seal, "Zed: z", "Zed: y")},
      {"seal TAI", replace_first(seal, "TAI: 1", "TAI: 2")},
      {"seal signature", replace_first(seal, "Seal-Sig: ", "Seal-Sig: x")},
      {"blob declared hash", other_declared_hash(blob)},
      {"plex declared hash", other_declared_hash(plex)},
      {"seal declared hash", other_declared_hash(seal)},
      {"bytes after the last line", seal + "x"},
      {"seal extra headers in another order",
       replace_first(seal, "A: 1\nZed: z\n", "Zed: z\nA: 1\n")},
  };
  for (const Case& c : cases) {
    auto packet = trailer_to_packet(c.bytes);
    ASSERT_FALSE(packet.has_value()) << c.name;
    // Only the prefix is checked per case; the full wording is checked once below.
    EXPECT_EQ(packet.error().message().rfind("Hash mismatch: computed ", 0), 0u)
        << c.name << ": " << packet.error().message();
  }
  auto mismatch = trailer_to_packet(other_declared_hash(blob)).error().message();
  // The declared hash comes from the altered trailer and the computed one from the untouched
  // trailer, both at the last ": " plus 2.
  const std::string declared = other_declared_hash(blob).substr(blob.rfind(": ") + 2, 48);
  const std::string computed = blob.substr(blob.rfind(": ") + 2, 48);
  EXPECT_EQ(mismatch,
            "Hash mismatch: computed " + computed + " but trailer declared " + declared);
}

TEST(TrailerToPacket, Accepts) {
  const std::string plex = plex_trailer();
  const std::string seal = seal_trailer();
  // Packets from the untouched trailers are the reference each lenient variant must reproduce byte
  // for byte.
  const std::string normal_plex = trailer_to_packet(plex).value().into_bytes();
  const std::string normal_seal = trailer_to_packet(seal).value().into_bytes();
  struct Case {
    std::string name;
    std::string bytes;
    std::string normal;
  };
  // The seal variant keeps kSM, ": " and the type letter (kSM.size() + 3 bytes), then an LF and
  // everything after the original opening line. A repeated required header keeps its last value,
  // so "App: x" is overridden. A CR before LF is dropped, and extra LFs after the closing line are
  // ignored.
  const Case cases[] = {
      {"plex opening without coordinate", replace_first(plex, " //g/a/l/m/|/plex", ""),
       normal_plex},
      {"seal opening without coordinate", seal.substr(0, kSM.size() + 3) + "\n" +
                                              seal.substr(seal.find('\n') + 1),
       normal_seal},
      {"required headers in another order, one repeated",
       replace_first(plex, "Group: g\nApp: a\n", "App: x\nApp: a\nGroup: g\n"), normal_plex},
      {"LF bytes after the last line", seal + "\n\n", normal_seal},
      // The Plex builder sorts the extra headers, so the packet is the same.
      {"plex extra headers in another order",
       replace_first(plex, "A: 1\nZed: z\n", "Zed: z\nA: 1\n"), normal_plex},
      {"CR before LF in header lines", replace_first(plex, "A: 1\n", "A: 1\r\n"), normal_plex},
  };
  for (const Case& c : cases) {
    auto packet = trailer_to_packet(c.bytes);
    ASSERT_TRUE(packet.has_value()) << c.name << ": " << packet.error().message();
    EXPECT_EQ(packet->bytes(), c.normal) << c.name;
  }
}

TEST(TrailerToPacket, SealIsCheckedForHashesOnly) {
  // A Seal whose signature does not verify, with every hash right: the
  // conversion takes it (the reader refuses it, see trailer_reader_test).
  const std::string seal = seal_trailer();
  // Ten is the length of "Seal-Sig: ", so `sig` indexes the first signature character.
  const std::size_t sig = seal.find("Seal-Sig: ") + 10;
  std::string forged = seal;
  forged[sig] = forged[sig] == 'A' ? 'B' : 'A';
  const std::string normal = trailer_to_packet(seal).value().into_bytes();
  // Recompute the Seal hash of the forged packet.
  std::string body = normal.substr(55);
  body[body.find("Seal-Sig: ") + 10] = forged[sig];
  const std::string_view pieces[] = {body};
  const std::string hash = calculate_hash('S', pieces);
  // The 48 bytes before the final LF hold the seal hash; replacing them makes every hash agree
  // again.
  forged.replace(forged.size() - 49, 48, hash);
  auto packet = trailer_to_packet(forged);
  ASSERT_TRUE(packet.has_value()) << packet.error().message();
  // Reading the packet checks the signature, which no longer matches.
  EXPECT_FALSE(read_packet_view(packet->bytes()).has_value());
}

// The mark line of `type` over `body`, then `body`.
std::string with_mark(char type, const std::string& body) {
  // Puts the mark line with the computed hash first, as in a full packet.
  return kM + ": " + calculate_hash(type, {body}) + "\n" + body;
}

// A Plex the reader accepts whose extra header names the builder would
// refuse for a new packet, and the same Plex sealed.
struct OddNames {
  const char* name;
  std::string lines;  // extra header lines, in the order the reader wants
};

// Converting an existing packet carries its headers through unchanged, in
// both directions, whatever the builder would say about them.
TEST(TrailerConversion, KeepsHeadersTheBuilderWouldRefuse) {
  const OddNames cases[] = {
      {"colon in a name", "A: 1\na:b: 2\nz: 3\n"},
      {"control character in a name", "c\x01" "d: 1\nc\td: 2\n"},
      {"colon before a lower byte", "a:x: 1\na9: 2\n"},
  };
  // Required plex headers; the odd extra lines go between these and the embedded blob.
  const std::string body = "Group: g\nApp: a\nLocation: l\nTAI: " + kTai + "\n";
  const std::string blob = create_blob(kData).value();
  for (const OddNames& c : cases) {
    const std::string plex = with_mark('P', body + c.lines + blob);
    // The reader must accept these names for the round trip to mean anything.
    ASSERT_TRUE(read_packet_view(plex)) << c.name << ": " << read_packet_view(plex).error().full();
    // A fixed signing key taken from a hash, so every run signs the same way.
    const Bytes32 key = vsb3::blake3_hash(std::string_view("trailer test key"));
    // The plex hash bytes are what the seal signs.
    const Bytes32 digest = extract_hash_value(plex).value().bytes;
    const vsb3::Signature sig = vsb3::schnorr_blake3_sign(key, digest).value();
    // Built in the order Seal-By, Seal-Sig, then the plex, with the verifying key from the same
    // signature.
    const std::string seal =
        with_mark('S', "Seal-By: " + vsb3::t_b64a_h3_encode('V', sig.verification_key) +
                           "\nSeal-Sig: " + vsb3::b64a_encode(sig.sig) + "\n" + plex);
    // Each packet goes to a trailer, gathered piece by piece, and back; the result must equal the
    // input byte for byte.
    for (const std::string& packet : {plex, seal}) {
      std::string trailer;
      auto written = packet_to_trailer(read_packet_view(packet).value(),
                                       [&](std::string_view piece) -> Result<void> {
                                         trailer += piece;
                                         return {};
                                       });
      ASSERT_TRUE(written) << c.name << ": " << written.error().full();
      auto back = trailer_to_packet(trailer);
      ASSERT_TRUE(back) << c.name << ": " << back.error().full();
      EXPECT_EQ(back->bytes(), packet) << c.name;
    }
  }
}

TEST(PacketToTrailer, NullIsRefusedBeforeAnythingIsWritten) {
  const std::string null = create_null_with_headers({}, "x").value();
  const Packet packet = read_packet_view(null).value();
  std::string out;
  auto result = packet_to_trailer(packet, [&](std::string_view bytes) -> Result<void> {
    out += bytes;
    return {};
  });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "Null packets cannot be converted to trailer format");
  // Nothing reached the callback, so a refused null leaves no partial trailer.
  EXPECT_EQ(out, "");
}

TEST(PacketToTrailer, OutputFailureEndsTheConversion) {
  const std::string blob = create_blob("abc").value();
  const Packet packet = read_packet_view(blob).value();
  int calls = 0;
  auto result = packet_to_trailer(packet, [&](std::string_view) -> Result<void> {
    ++calls;
    return fail("disk full");
  });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "disk full");
  // The callback's error is returned as it is, and no further piece is offered after it.
  EXPECT_EQ(calls, 1);
}

TEST(PacketToTrailer, LargeDataEscapedAcrossPieces) {
  // A pattern across the converter's 1 MiB output pieces.
  std::string data(2 * 1024 * 1024, 'x');
  // The pattern starts three bytes before the 1 MiB offset and replaces eight x bytes.
  data.replace(1024 * 1024 - 3, 8, kSM + ":");
  const std::string blob = create_blob(data).value();
  const std::string trailer = to_trailer(blob);
  // The trailer is the B opening line, the escaped data, an LF and the closing line with the blob
  // hash taken from offset 6 of the blob's mark line.
  EXPECT_EQ(trailer, kSM + ": B\n" + escape_stream_mark(data) + "\n" + kSM + ": " +
                         blob.substr(6, 48) + "\n");
  // Unescaping must rebuild the exact blob across the piece edge.
  EXPECT_EQ(trailer_to_packet(trailer).value().bytes(), blob);
}

TEST(TrailerToPacket, DataWithAndWithoutEscapesOfEverySize) {
  // Plain data is taken from the trailer as it is, escaped data unescaped
  // first; segment-sized data is built in a buffer of its own size.
  const std::string kPattern = kSM + ":";
  // 5 MiB of plain data, and a copy with the pattern 20 bytes before its end, so the only escape
  // falls late in a large buffer.
  std::string large(5 * 1024 * 1024, 'y');
  std::string large_escaped = large;
  large_escaped.replace(large.size() - 20, kPattern.size(), kPattern);
  struct Case {
    std::string name;
    std::string data;
  };
  const Case cases[] = {
      {"plain", "plain data"},
      {"pattern", "a" + kPattern + "b" + kEllipsis + kPattern},
      {"large plain", large},
      {"large with a pattern near its end", large_escaped},
  };
  for (const Case& c : cases) {
    // Each data case goes through both a plex and a seal.
    for (const std::string& packet :
         {create_plex("g", "a", "l", kTai, {}, c.data).value(),
          create_seal(signing_key(), "g", "a", "l", kTai, {}, c.data).value()}) {
      auto back = trailer_to_packet(to_trailer(packet));
      ASSERT_TRUE(back.has_value()) << c.name << ": " << back.error().message();
      EXPECT_TRUE(back->bytes() == packet) << c.name;
    }
  }
}

TEST(TrailerToPacket, SealOfEverySizeAroundTheHashersChunksAndPieces) {
  // The three layers are hashed in one pass over 64 KiB pieces of 1 KiB
  // chunks; sizes at and beside those edges give the builder's packet.
  for (const std::size_t size : {0u, 1u, 1023u, 1024u, 1025u, 65535u, 65536u, 65537u, 200001u}) {
    std::string data(size, '\0');
    // Bytes vary with position and with the 1 KiB chunk index (i >> 10), so a chunk that is
    // misplaced or repeated changes the hash; e.g. i = 1024 gives 7168 + 1, stored as its low byte
    // 1.
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 7 + (i >> 10));
    // A Previous-Segment extra header is carried through as well.
    const std::string seal =
        create_seal(signing_key(), "g", "a", "l", kTai, {{"Previous-Segment", "S.x"}}, data)
            .value();
    auto back = trailer_to_packet(to_trailer(seal));
    ASSERT_TRUE(back.has_value()) << size << ": " << back.error().message();
    EXPECT_TRUE(back->bytes() == seal) << size;
  }
}

TEST(TrailerToPacket, BuildsInTheStorageHandedIn) {
  struct Case {
    std::string name;
    std::string normal;
  };
  const Case cases[] = {
      {"blob", create_blob("blob data").value()},
      {"plex", create_plex("g", "a", "l", kTai, {{"A", "1"}}, "plex data").value()},
      {"seal", create_seal(signing_key(), "g", "a", "l", kTai, {}, "seal data").value()},
  };
  for (const Case& c : cases) {
    std::string buffer(3000, 'g');  // an earlier packet's bytes: dropped
    const char* storage = buffer.data();
    // The buffer is moved in as storage for the rebuilt packet.
    auto packet = trailer_to_packet(to_trailer(c.normal), std::move(buffer));
    ASSERT_TRUE(packet.has_value()) << c.name << ": " << packet.error().message();
    EXPECT_EQ(packet->bytes(), c.normal) << c.name;
    // The same data pointer shows the packet was built in the buffer handed in, with none of its
    // earlier bytes kept.
    EXPECT_EQ(packet->bytes().data(), storage) << c.name;
  }
}

TEST(ComputeBlobHash, IsTheBlobsHash) {
  for (const std::string& data : tricky_inputs()) {
    // Offset 6 skips the 4-byte mark and ": " of the blob's first line; the next 48 bytes are its
    // hash, which compute_blob_hash must reproduce from the raw data.
    EXPECT_EQ(compute_blob_hash(data), create_blob(data).value().substr(6, 48));
  }
}

TEST(TrailerParts, OpeningCoordinate) {
  // No coordinate gives success holding an empty optional, and this parser also accepts a missing
  // LF.
  auto none = parse_opening_coordinate(kSM + ": P\n", 'P');
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  EXPECT_FALSE(parse_opening_coordinate(kSM + ": P", 'P')->has_value());
  const std::string line = kSM + ": S //g/a/l/m/n/|/seal/V.x\n";  // the views point into it
  // The location keeps every segment between app and /|/, here l/m/n; what follows /|/ is not part
  // of the result.
  auto some = parse_opening_coordinate(line, 'S').value();
  ASSERT_TRUE(some.has_value());
  EXPECT_EQ(some->group, "g");
  EXPECT_EQ(some->app, "a");
  EXPECT_EQ(some->location, "l/m/n");
  // A type letter other than the expected one is refused as a whole line; text right after the
  // letter without a space is read as a coordinate lacking //.
  EXPECT_EQ(parse_opening_coordinate(kSM + ": P\n", 'S').error().message(),
            "Invalid opening line");
  EXPECT_EQ(parse_opening_coordinate(kSM + ": Px\n", 'P').error().message(),
            "Opening coordinate must start with //");
  // Without a coordinate nothing is compared; with one, its parts must equal the header values.
  EXPECT_TRUE(validate_opening_coordinate(std::nullopt, "g", "a", "l").has_value());
  EXPECT_TRUE(validate_opening_coordinate(some, "g", "a", "l/m/n").has_value());
}

TEST(TrailerParts, HeaderSections) {
  // Blank lines are skipped, a final line without LF is read, a value keeps everything after the
  // first ": ", unknown names go to extra, and a repeated Group keeps its last value.
  auto plex = parse_plex_headers("TAI: t\nX: 1: 2\n\nGroup: g\nApp: a\nLocation: l\nGroup: h");
  ASSERT_TRUE(plex.has_value());
  EXPECT_EQ(plex->group, "h");
  EXPECT_EQ(plex->tai, "t");
  ASSERT_EQ(plex->extra.size(), 1u);
  EXPECT_EQ(plex->extra[0], (HeaderPair{"X", "1: 2"}));
  EXPECT_EQ(parse_plex_headers("Group: g\n").error().message(), "Missing App header");
  EXPECT_EQ(parse_plex_headers("Group: g\nApp: a\n").error().message(), "Missing Location header");
  // An empty value counts as missing.
  EXPECT_EQ(parse_plex_headers("Group: \n").error().message(), "Missing Group header");
  // Seal headers may come in either order.
  auto seal = parse_seal_headers("Seal-Sig: s\nSeal-By: b\n");
  ASSERT_TRUE(seal.has_value());
  EXPECT_EQ(seal->seal_by, "b");
  EXPECT_EQ(seal->seal_sig, "s");
  EXPECT_EQ(parse_seal_headers("Seal-By: b").error().message(), "Missing Seal-Sig header");
  // A line without ": " is a format error rather than a missing header.
  EXPECT_EQ(parse_seal_headers("Seal-By b").error().message(), "Invalid header format");
}

TEST(TrailerParts, ClosingLine) {
  // The hash runs up to the first LF, and a second LF after it is tolerated, but the space after
  // the colon is required.
  EXPECT_EQ(extract_hash_from_closing(kSM + ": B.x.H3\n\n").value(), "B.x.H3");
  EXPECT_EQ(extract_hash_from_closing(kSM + ":B.x.H3\n").error().message(),
            "Invalid closing mark format");
}

}  // namespace
}  // namespace vusk::packet
