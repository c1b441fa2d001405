/*
 * Runs tables of whole packets through read_packet_view and the owning read_packet, checking the
 * exact outermost error message for each broken Blob, Plex, Seal or Null packet. It then tests
 * take_packet_from_stream, which cuts one packet off the front of a buffer by its Data-Length, and
 * the helpers find_subslice, extract_hash_value and validate_plex_headers. Inputs are built with
 * the support helpers, which compute correct hashes over any bytes, so each packet fails at the
 * check it is meant to hit rather than at the hash.
 */
#include "vusk/packet/read.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "packet_test_support.hpp"
#include "vusk/packet/hash.hpp"
#include "vusk/packet/validate.hpp"

namespace vusk::packet {
namespace {

using namespace vusk::packet::testing;

struct Case {
  std::string what;
  std::string bytes;
  std::string expected;  // "accepted", or the outermost message
};

std::string outcome(std::string_view bytes) {
  auto packet = read_packet_view(bytes);
  return packet ? std::string("accepted") : packet.error().message();
}

// Numbers start at 1000, so the names stay four digits and sort in numeric order for any count up
// to 9000. This way 513 lines fail only on their count.
std::string many_lines(int count, const std::string& prefix) {
  std::string out;
  for (int i = 0; i < count; ++i) out += prefix + std::to_string(1000 + i) + ": v\n";
  return out;
}

// The message for a Plex whose first 55 bytes are not its mark line.
std::string plex_markline_message(const std::string& bytes) {
  // A mark line is 54 bytes (the mark, ": ", and a 48-character typed hash), and byte 54 is its
  // LF. Hashing everything from byte 55 gives the mark line a correct packet would have, and the
  // message shows it next to the 54 bytes actually present.
  const std::string expected = with_mark('P', bytes.substr(55)).substr(0, 54);
  return "Invalid Plex markline - expected '" + expected + "' got '" + bytes.substr(0, 54) + "'";
}

// The tables show Blob is stricter than Null: length lines like 007 and +7 are refused here but
// accepted in the Null table. The changed-data case works because a Blob of "seven b" is 55 + 16 +
// 7 = 78 bytes, so keeping 77 and adding X replaces only the last data byte.
std::vector<Case> markline_and_blob_cases() {
  return {
      {"empty input", "", "Not a markline"},
      {"five bytes", kM + ":", "Not a markline"},
      {"no blank after colon", kM + ":B.x", "Not a markline"},
      {"mark line prefix alone", kM + ": ", "Empty hash"},
      {"unknown type", kM + ": X.abc", "Expected a packet hash with type B,P,S,0 - got X"},
      {"non-ASCII type byte", kM + ": \xFF",
       "Expected a packet hash with type B,P,S,0 - got \xC3\xBF"},
      {"blob", blob("seven b"), "accepted"},
      {"empty blob", blob(""), "accepted"},
      {"blob length 007", blob_with_length("007", "seven b"), "Bad Blob headers "},
      {"blob length +7", blob_with_length("+7", "seven b"), "Bad Blob headers "},
      {"blob length wrong", blob_with_length("6", "seven b"), "Bad Blob headers "},
      {"blob hash wrong",
       [] {
         auto b = blob("seven b");
         // Byte 10 lies inside the hash text (bytes 6–53), so flipping its low bit gives a wrong
         // hash without touching the structure.
         b[10] ^= 1;
         return b;
       }(),
       "Bad Blob headers "},
      {"blob data changed", blob("seven b").substr(0, 77) + "X", "Bad Blob headers "},
      {"blob extra header", with_mark('B', "X: y\nData-Length: 1\n\nz"),
       "Blob packets cannot have custom headers"},
      {"blob without length line", kM + ": B.x\n\n", "Blob packets cannot have custom headers"},
      {"blob without LF pair", kM + ": B.x\nData-Length: 0\n", "missing \n\n"},
      {"blob non-UTF-8 header", kM + ": B.\xFF\nData-Length: 0\n\n", "Invalid UTF-8 in headers"},
      {"blob mark line without dot", kM + ": BX\nData-Length: 0\n\n",
       "Missing Blob mark line (expected '" + kM + ": B.')"},
      {"blob length misspelt", kM + ": B.x\nData-Len: 0\n\n", "Missing Data-Length header"},
  };
}

// "A: 1", "A-B: 2", "AB: 3" is accepted because names are compared without the rest of the line.
// '-' sorts before 'B', but ':' sorts after '-', so comparing whole lines would refuse this order.
// Lines in the wrong order report Missing Group, because the first line must be Group.
std::vector<Case> plex_cases() {
  const std::string good = plex_with_lines(kCoordinateLines, "data");
  std::string bad_byte_54 = good;
  // Overwrites the LF that ends the mark line.
  bad_byte_54[54] = 'X';
  std::string bad_hash = good;
  // Choosing between A and C makes sure the new byte differs from the old one, whatever the hash
  // held there.
  bad_hash[20] = bad_hash[20] == 'A' ? 'C' : 'A';
  return {
      {"plex", good, "accepted"},
      {"plex with LF pairs and marks in its data",
       plex_with_lines(kCoordinateLines, "\n\n" + kM + ": B.x\n\n"), "accepted"},
      {"plex byte 54 not LF", bad_byte_54, plex_markline_message(bad_byte_54)},
      {"plex hash wrong", bad_hash, plex_markline_message(bad_hash)},
      {"plex of 7 bytes", kM + ": P", "Missing data - less than full markline"},
      {"plex of 54 bytes", good.substr(0, 54), "Missing data - less than full markline"},
      {"plex without header lines", plex_with_lines("", "d"), "Missing required headers"},
      {"plex with three header lines", plex_with_lines("Group: g\nApp: a\nLocation: l\n", "d"),
       "Missing required headers"},
      {"plex lines out of order",
       plex_with_lines("App: a\nGroup: g\nLocation: l\nTAI: " + kTai + "\n", "d"),
       "Missing Group header"},
      {"plex without App",
       plex_with_lines("Group: g\nAp: a\nLocation: l\nTAI: " + kTai + "\n", "d"),
       "Missing App header"},
      {"plex without Location",
       plex_with_lines("Group: g\nApp: a\nLoc: l\nTAI: " + kTai + "\n", "d"),
       "Missing Location header"},
      {"plex without TAI", plex_with_lines("Group: g\nApp: a\nLocation: l\nTIA: x\n", "d"),
       "Missing TAI header"},
      {"plex bad group", plex_with_lines("Group: \nApp: a\nLocation: l\nTAI: " + kTai + "\n", "d"),
       "Invalid Group: empty"},
      {"plex bad location",
       plex_with_lines("Group: g\nApp: a\nLocation: l//m\nTAI: " + kTai + "\n", "d"),
       "Invalid Location: empty segment"},
      {"plex bad TAI", plex_with_lines("Group: g\nApp: a\nLocation: l\nTAI: 1\n", "d"),
       "TAI must be 20 chars, got 1"},
      {"plex headers not NFC", plex_with_lines(kCoordinateLines + "N: e\xCC\x81\n", "d"),
       "Headers not NFC"},
      {"plex headers not UTF-8", plex_with_lines(kCoordinateLines + "N: \xFF\n", "d"),
       "Invalid UTF-8 in headers"},
      {"extra headers B then A", plex_with_lines(kCoordinateLines + "B: 1\nA: 2\n", "d"),
       "Extra headers not sorted by key name"},
      {"extra headers A then A", plex_with_lines(kCoordinateLines + "A: 2\nA: 1\n", "d"),
       "accepted"},
      {"extra header sorted by the name before its colon",
       plex_with_lines(kCoordinateLines + "A: 1\nA-B: 2\nAB: 3\n", "d"), "accepted"},
      {"512 extra headers", plex_with_lines(kCoordinateLines + many_lines(512, "H"), "d"),
       "accepted"},
      {"513 extra headers", plex_with_lines(kCoordinateLines + many_lines(513, "H"), "d"),
       "Too many extra headers"},
      {"extra header without colon", plex_with_lines(kCoordinateLines + "Nocolon\n", "d"),
       "Missing colon in header"},
      {"extra header with a blank in its name",
       plex_with_lines(kCoordinateLines + "Bad Key: v\n", "d"), "Bad header key"},
      {"reserved extra header", plex_with_lines(kCoordinateLines + "Seal-By: v\n", "d"),
       "Reserved header: Seal-By"},
      {"extra header without value", plex_with_lines(kCoordinateLines + "N: \n", "d"),
       "Empty header value"},
      {"extra header with a TAB", plex_with_lines(kCoordinateLines + "N: a\tb\n", "d"),
       "Header value contains control character"},
      {"extra header line of 1025 bytes",
       plex_with_lines(kCoordinateLines + "N: " + std::string(1022, 'v') + "\n", "d"),
       "Header line too large"},
      {"blank line among the headers", plex_with_lines(kCoordinateLines + "\nN: v\n", "d"),
       "Empty header line"},
      {"plex without nested blob", with_mark('P', kCoordinateLines + "\nData-Length: 0\n\n"),
       "Missing nested Blob header"},
      {"plex whose blob is broken", with_mark('P', kCoordinateLines + blob_with_length("01", "d")),
       "Bad Blob headers "},
  };
}

// The valid Seal's own Seal-By and Seal-Sig lines are reused, moved onto other Plexes or changed
// one at a time. The lines still pass over the same Plex under a newly computed Seal mark line,
// but fail over a different Plex. Changing the last data byte breaks the outer Seal hash, so that
// check fires before the signature is looked at.
std::vector<Case> seal_cases() {
  const std::string plex = plex_with_lines(kCoordinateLines, "data");
  const std::string good = seal("data");
  const std::string lines = seal_lines_of(good);
  // Seal-By comes first, so the first line of the pair is Seal-By and the rest is the Seal-Sig
  // line.
  const std::string by_line = lines.substr(0, lines.find('\n') + 1);
  const std::string sig_line = lines.substr(by_line.size());
  std::string data_changed = good;
  data_changed.back() ^= 1;
  const std::string other_plex = plex_with_lines(kCoordinateLines, "other");
  // Gives Seal-By the Plex's 48-character hash text, which has the right length but starts with P
  // instead of V.
  const std::string p_key = "Seal-By: " + plex.substr(6, 48) + "\n";
  return {
      {"seal", good, "accepted"},
      {"seal data changed", data_changed, "Invalid Seal markline or hash"},
      {"seal of 7 bytes", kM + ": S", "Invalid Seal markline or hash"},
      {"seal of 54 bytes", good.substr(0, 54), "Invalid Seal markline or hash"},
      {"seal signature for another plex", seal_with_lines(lines, other_plex),
       "Seal signature invalid"},
      {"seal rewrapped by hand", seal_with_lines(lines, plex), "accepted"},
      {"seal with a third header", seal_with_lines(lines + "X: y\n", plex),
       "Seal packets can only have Seal-By and Seal-Sig headers"},
      {"seal without headers", seal_with_lines("", plex),
       "Seal packets can only have Seal-By and Seal-Sig headers"},
      {"seal headers swapped", seal_with_lines(sig_line + by_line, plex),
       "Missing or invalid Seal-By header"},
      {"seal without Seal-Sig", seal_with_lines(by_line + "Seal-Si: x\n", plex),
       "Missing or invalid Seal-Sig header"},
      {"seal by a P. text", seal_with_lines(p_key + sig_line, plex),
       "Expected verification key to start with 'V.'"},
      {"seal by a short key", seal_with_lines("Seal-By: V.x\n" + sig_line, plex),
       "Invalid input size: Expected 48 chars, got 3"},
      {"seal signature of 63 bytes",
       seal_with_lines(by_line + "Seal-Sig: " + std::string(84, 'A') + "\n", plex),
       "Invalid signature size"},
      {"seal signature too long",
       seal_with_lines(by_line + "Seal-Sig: " + std::string(88, 'A') + "\n", plex),
       "Invalid input size: output buffer too small"},
      {"seal signature bad character",
       seal_with_lines(by_line + "Seal-Sig: " + std::string(85, 'A') + "!\n", plex),
       "Invalid input size: Invalid B64A character"},
      {"seal headers not UTF-8", seal_with_lines("Seal-By: \xFF\n" + sig_line, plex),
       "Invalid UTF-8 in seal headers"},
      {"seal without nested plex", with_mark('S', lines + "no plex"), "Missing nested Plex packet"},
      {"seal over a broken plex",
       seal_with_lines(lines, plex_with_lines(kCoordinateLines + "B: 1\nA: 1\n", "d")),
       "Extra headers not sorted by key name"},
  };
}

// n0 is the Null mark line with its sentinel hash; any other sentinel, such as 0.H4, is refused.
// Null allows repeated names and lengths like 007 or +7. The reported TAB position is the same
// with or without a multi-byte character before it. Twenty nines do not parse as a length here,
// while the stream cutter below parses them and fails only the length check.
std::vector<Case> null_cases() {
  const std::string n0 = kM + ": 0.H3\n";
  return {
      {"null", n0 + "A: 1\nA: 2\nData-Length: 3\n\nabc", "accepted"},
      {"null length 007", n0 + "Data-Length: 007\n\nseven b", "accepted"},
      {"null length +7", n0 + "Data-Length: +7\n\nseven b", "accepted"},
      {"null with a TAB", n0 + "A: x\ty\nData-Length: 0\n\n",
       "Control character at position 12 in Null packet headers"},
      {"null with a TAB after a wide character", n0 + "\xC3\xA9: x\ty\nData-Length: 0\n\n",
       "Control character at position 12 in Null packet headers"},
      {"512 null headers", n0 + many_lines(512, "H") + "Data-Length: 0\n\n", "accepted"},
      {"513 null headers", n0 + many_lines(513, "H") + "Data-Length: 0\n\n", "Too many headers"},
      {"null without LF pair", n0 + "Data-Length: 0\n", "missing \n\n"},
      {"null not UTF-8", n0 + "A: \xFF\nData-Length: 0\n\n", "Invalid UTF-8 in headers"},
      {"null not NFC", n0 + "A: e\xCC\x81\nData-Length: 0\n\n",
       "Null packet headers not NFC normalized"},
      {"null mark line alone", n0 + "\n", "Null packet must have markline and Data-Length"},
      {"null wrong sentinel", kM + ": 0.H4\nData-Length: 0\n\n",
       "Null packet must use sentinel hash"},
      {"null length not last", n0 + "Data-Length: 0\nA: 1\n\n",
       "Last header before data must be Data-Length"},
      {"null length not a number", n0 + "Data-Length: x\n\n", "Invalid Data-Length"},
      {"null length empty", n0 + "Data-Length: \n\n", "Invalid Data-Length"},
      {"null length too large", n0 + "Data-Length: 99999999999999999999\n\n",
       "Invalid Data-Length"},
      {"null length mismatch", n0 + "Data-Length: 4\n\nabc", "Data-Length mismatch"},
      {"null header without separator", n0 + "Nope\nData-Length: 0\n\n",
       "Invalid header format: Nope"},
      {"null header without value", n0 + "A: \nData-Length: 0\n\n", "Empty header value"},
      {"null header line of 1025 bytes",
       n0 + "A: " + std::string(1022, 'v') + "\nData-Length: 0\n\n", "Header line too large"},
  };
}

// The parameter is a function that builds a table, so each table's packets are built when the test
// runs.
class ReadPacketTable : public ::testing::TestWithParam<std::vector<Case> (*)()> {};

TEST_P(ReadPacketTable, EachInputGivesItsOutcome) {
  for (const Case& c : GetParam()()) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(outcome(c.bytes), c.expected);
    // The owning form behaves alike and keeps the bytes on failure.
    std::string copy = c.bytes;
    // read_packet takes the string by move. On failure the moved-from variable must hold the
    // original bytes again.
    auto owned = read_packet(std::move(copy));
    EXPECT_EQ(owned.has_value(), c.expected == "accepted");
    if (!owned) {
      EXPECT_EQ(copy, c.bytes);
    }
  }
}

// Each table is a separate instantiation, so a failure names the packet kind.
INSTANTIATE_TEST_SUITE_P(Blob, ReadPacketTable, ::testing::Values(&markline_and_blob_cases));
INSTANTIATE_TEST_SUITE_P(Plex, ReadPacketTable, ::testing::Values(&plex_cases));
INSTANTIATE_TEST_SUITE_P(Seal, ReadPacketTable, ::testing::Values(&seal_cases));
INSTANTIATE_TEST_SUITE_P(Null, ReadPacketTable, ::testing::Values(&null_cases));

// message() gives the reader's generic text, and root_cause() gives the underlying parser's text.
// Index 14 counts from the start of the packet: 11 bytes of Null mark line plus "A: ".
TEST(ReadPacket, ErrorsCarryTheirCause) {
  auto refused = read_packet_view(kM + ": 0.H3\nA: \xE2\x82\nData-Length: 0\n\n");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Invalid UTF-8 in headers");
  EXPECT_EQ(refused.error().root_cause(), "invalid utf-8 sequence of 2 bytes from index 14");
  auto length = read_packet_view(kM + ": 0.H3\nData-Length: 1x\n\n");
  ASSERT_FALSE(length);
  EXPECT_EQ(length.error().root_cause(), "invalid digit found in string");
}

// The first packet has an LF pair in its data, so the cut must follow Data-Length, not the first
// blank line. The pointer check shows the result is a view into the buffer, not a copy.
TEST(TakePacketFromStream, CutsTheFirstPacket) {
  const std::string first = seal("one\n\ntwo");
  const std::string second = create_null_with_headers({{"A", "b"}}, "x").value();
  const std::string buffer = first + second;
  auto taken = take_packet_from_stream(buffer).value();
  EXPECT_EQ(taken.packet.bytes(), first);
  EXPECT_EQ(taken.packet.bytes().data(), buffer.data());  // a view of the buffer
  EXPECT_EQ(taken.rest, second);
  auto next = take_packet_from_stream(taken.rest).value();
  EXPECT_EQ(next.packet.bytes(), second);
  EXPECT_TRUE(next.rest.empty());
}

// Cutting first finds the mark, then the first LF pair, then a Data-Length line just before it,
// then enough bytes, and then the cut packet is validated. That last step is why +3 on a Blob
// fails Blob validation while 03 on a Null passes. Keeping 70 bytes of a Blob of "abc" leaves the
// 55-byte mark line plus "Data-Length: 3\n" with no second LF.
TEST(TakePacketFromStream, RefusesWhatCannotBeCut) {
  const std::string b = blob("abc");
  const std::string n0 = kM + ": 0.H3\n";
  const std::vector<Case> cases = {
      {"empty", "", "Stream does not start with Mark"},
      {"three bytes of the mark", kM.substr(0, 3), "Stream does not start with Mark"},
      {"not the mark", "Data-Length: 0\n\n", "Stream does not start with Mark"},
      {"no LF pair", b.substr(0, 70), "Missing \\n\\n separator"},
      {"line before the pair is not the length", n0 + "A: 1\n\n",
       "Previous line before \\n\\n is not Data-Length"},
      {"pair right after the mark", kM + "\n\n", "Previous line before \\n\\n is not Data-Length"},
      {"length line not UTF-8", n0 + "Data-Length: 0\xFF\n\n", "Data-Length line not UTF-8"},
      {"length not a number", n0 + "Data-Length: x\n\n", "Invalid Data-Length value"},
      {"length empty", n0 + "Data-Length: \n\n", "Invalid Data-Length value"},
      {"length of forty digits", n0 + "Data-Length: " + std::string(40, '9') + "\n\n",
       "Invalid Data-Length value"},
      {"missing last data byte", b.substr(0, b.size() - 1),
       "Stream too short for declared data length"},
      {"twenty nines", n0 + "Data-Length: 99999999999999999999\n\nabc",
       "Stream too short for declared data length"},
      {"length +3 on a blob", blob_with_length("+3", "abc"), "Bad Blob headers "},
      {"length 03 on a null", n0 + "Data-Length: 03\n\nabcdef", "accepted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto taken = take_packet_from_stream(c.bytes);
    EXPECT_EQ(taken ? std::string("accepted") : taken.error().message(), c.expected);
  }
}

// An empty needle gives nullopt rather than 0. The last case shows NUL bytes are compared like any
// other byte.
TEST(FindSubslice, FindsTheFirstOccurrence) {
  EXPECT_EQ(find_subslice("abc", ""), std::nullopt);
  EXPECT_EQ(find_subslice("abc", "abcd"), std::nullopt);
  EXPECT_EQ(find_subslice("abc", "ab"), 0u);
  EXPECT_EQ(find_subslice("abcbc", "bc"), 1u);
  EXPECT_EQ(find_subslice("abc", "x"), std::nullopt);
  EXPECT_EQ(find_subslice(std::string_view("a\0b", 3), std::string_view("\0b", 2)), 1u);
}

// The decoded type and bytes encode back to bytes 6–53 of the Seal. The 54-byte mark line without
// its LF is enough, and 53 bytes is not. Byte 20 is reported as index 14 because the index counts
// from the start of the hash text at byte 6. The Null sentinel type 0 is outside the accepted
// types B, P, S, V and &.
TEST(ExtractHashValue, DecodesTheOutermostHash) {
  const std::string s = seal("d");
  const auto hash = extract_hash_value(s).value();
  EXPECT_EQ(hash.type, 'S');
  EXPECT_EQ(vsb3::t_b64a_h3_encode(hash.type, hash.bytes), s.substr(6, 48));
  EXPECT_TRUE(extract_hash_value(s.substr(0, 54)));
  EXPECT_EQ(extract_hash_value(s.substr(0, 53)).error().message(), "Missing hash");
  std::string not_utf8 = s.substr(0, 54);
  not_utf8[20] = '\xFF';
  EXPECT_EQ(extract_hash_value(not_utf8).error().message(),
            "invalid utf-8 sequence of 1 bytes from index 14");
  EXPECT_EQ(extract_hash_value(kM + ": 0.H3\nData-Length: 0\n\n" + std::string(40, 'x'))
                .error()
                .message(),
            "Invalid input size: Invalid type char '0': must be one of B, P, S, V, &");
}

// The header text is given without a final LF. A trailing LF creates an empty last line, which is
// refused.
TEST(ValidatePlexHeaders, ChecksTheTextAlone) {
  const std::string lines = kCoordinateLines.substr(0, kCoordinateLines.size() - 1);
  EXPECT_TRUE(validate_plex_headers(lines));
  EXPECT_TRUE(validate_plex_headers(lines + "\nZ: 1"));
  EXPECT_EQ(validate_plex_headers(lines + "\n").error().message(), "Empty header line");
  EXPECT_EQ(validate_plex_headers("").error().message(), "Missing required headers");
}

}  // namespace
}  // namespace vusk::packet
