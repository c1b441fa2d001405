/*
 * Tests PacketWriter, which builds a Blob, Plex or Seal step by step. A factory fixes the kind
 * and, for Plex and Seal, the coordinate. add_header checks each header on its own and against the
 * ones before it, write_data appends data in pieces up to a limit, and finish returns the bytes
 * and outermost hash. Outputs are compared with the one-shot create_* builders and parsed again
 * with read_packet_view. finish clears headers and data but keeps the coordinate, so the writer's
 * state can be checked afterwards.
 */
#include "vusk/packet/packet_writer.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "packet_test_support.hpp"
#include "vusk/packet/build.hpp"
#include "vusk/packet/normal_form.hpp"
#include "vusk/packet/read.hpp"

namespace vusk::packet {
namespace {

using namespace vusk::packet::testing;

// Every case starts from a fresh Seal writer with the same key and the coordinate g/a/l/kTai, so
// no header or data carries over between cases.
PacketWriter seal_writer() {
  return PacketWriter::seal(test_signing_key(), "g", "a", "l", kTai).value();
}

// Success becomes the word "accepted", so each table row compares one string whether the call
// passed or failed.
std::string outcome(const Result<void>& result) {
  return result ? "accepted" : result.error().message();
}

// Every output reads back as one packet with the same outermost hash.
void expect_reads_back(const WrittenPacket& written) {
  auto packet = read_packet_view(written.bytes);
  ASSERT_TRUE(packet) << packet.error().message();
  // Comparing with pkt_hash checks that finish reports the hash of the outermost packet in the
  // bytes it returned.
  EXPECT_EQ(std::string(packet->pkt_hash()), written.hash);
}

// The entries in `before` must all pass. `expected` is either "accepted" or the exact error
// message.
struct HeaderCase {
  const char* label;
  std::vector<OwnedHeader> before;  // added first, all accepted
  std::string name;
  std::string value;
  std::string expected;
};

// Refusals show the order of checks: a reserved name is reported before sorting is checked (TAI
// after Z), and equal names or a name that is a prefix of the next one count as sorted. For line
// size, the name, ": " and the value are counted without the LF: 1000 + 2 + 22 = 1024 passes, but
// 23 value bytes make 1025 and are refused.
TEST(PacketWriter, AddHeaderTable) {
  const std::string long_name(1000, 'n');
  const std::vector<HeaderCase> cases = {
      {"lower-case group", {}, "group", "v", "accepted"},
      {"Group reserved", {}, "Group", "v", "Reserved header name: Group"},
      {"mark reserved", {}, std::string(kMark), "v", "Reserved header name: " + std::string(kMark)},
      {"stream mark reserved", {}, "\xE2\x8B\xAF" + std::string(kMark), "v",
       "Reserved header name: \xE2\x8B\xAF" + std::string(kMark)},
      {"Data-Length reserved", {}, "Data-Length", "1", "Reserved header name: Data-Length"},
      {"empty name", {}, "", "v", "Invalid header name"},
      {"blank in name", {}, "a b", "v", "Invalid header name"},
      {"colon in name", {}, "a:b", "v", "Invalid header name"},
      {"control in name", {}, "a\x01", "v", "Invalid header name"},
      {"empty value", {}, "n", "", "Invalid header value"},
      {"value ends in LF", {}, "n", "v\n", "Invalid header value"},
      {"TAB in value", {}, "n", "a\tb", "Header value contains control character"},
      {"DEL in value", {}, "n", "a\x7F", "Header value contains control character"},
      {"U+0085 in value", {}, "n", "a\xC2\x85", "accepted"},
      {"lone U+0301 value", {}, "n", "\xCC\x81", "Header value not NFC: \xCC\x81"},
      {"decomposed name", {}, "e\xCC\x81", "v", "Header name not NFC: e\xCC\x81"},
      {"composed value", {}, "n", "\xC3\xA9", "accepted"},
      {"line of 1024", {}, long_name, std::string(1022 - long_name.size(), 'v'), "accepted"},
      {"line of 1025", {}, long_name, std::string(1023 - long_name.size(), 'v'),
       "Header line too large (max 1024 bytes)"},
      {"same name twice", {{"A", "1"}}, "A", "2", "accepted"},
      {"B after A", {{"A", "1"}}, "B", "2", "accepted"},
      {"A after B", {{"B", "1"}}, "A", "2", "Headers must be sorted: 'A' must come after 'B'"},
      {"Ab after A", {{"A", "1"}}, "Ab", "2", "accepted"},
      {"reserved before sorting", {{"Z", "1"}}, "TAI", "2", "Reserved header name: TAI"},
  };
  for (const HeaderCase& c : cases) {
    PacketWriter writer = seal_writer();
    for (const OwnedHeader& h : c.before) ASSERT_TRUE(writer.add_header(h.name, h.value));
    EXPECT_EQ(outcome(writer.add_header(c.name, c.value)), c.expected) << c.label;
    // A refused header must not be kept, so the writer holds only the earlier headers plus the new
    // one if it passed.
    const std::size_t held = c.before.size() + (c.expected == "accepted" ? 1 : 0);
    EXPECT_EQ(writer.kind().headers.size(), held) << c.label;
    // Only writers that accepted every header are finished and parsed again.
    if (c.expected == "accepted") expect_reads_back(writer.finish().value());
  }
}

// The Blob check comes before any name or value check, so even a reserved name with an empty value
// gets the Blob message.
TEST(PacketWriter, BlobRefusesHeadersFirst) {
  PacketWriter writer = PacketWriter::blob();
  EXPECT_EQ(outcome(writer.add_header("Group", "")), "Blob packets do not support custom headers");
}

TEST(PacketWriter, At512HeadersTheNextIsRefused) {
  PacketWriter writer = seal_writer();
  // Zero-padded names h0000…h0511 sort in numeric order, and h9999 sorts after all of them, so the
  // count is the only reason left to refuse the next header.
  for (int i = 0; i < 512; ++i) ASSERT_TRUE(writer.add_header(fmt::format("h{:04}", i), "v"));
  EXPECT_EQ(outcome(writer.add_header("h9999", "v")), "Too many extra headers (max 512)");
  expect_reads_back(writer.finish().value());
}

// Four quarter pieces fill the limit exactly, and a further empty write is still allowed. A
// one-byte write past the limit is refused and leaves the size unchanged. The 3-byte Blob shows
// that a too-large write is refused whole rather than cut to fit.
TEST(PacketWriter, DataLimitKeepsWhatWasWritten) {
  PacketWriter writer = seal_writer();
  const std::string piece(kMaxData / 4, 'd');
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(writer.write_data(piece));
  ASSERT_TRUE(writer.write_data(""));
  EXPECT_EQ(outcome(writer.write_data("x")), "Data size exceeds 33554432 byte limit");
  EXPECT_EQ(writer.data_size(), kMaxData);

  PacketWriter small = PacketWriter::blob(3);
  EXPECT_EQ(outcome(small.write_data("abcd")), "Data size exceeds 3 byte limit");
  EXPECT_EQ(small.data_size(), 0u);
}

// expected_start is searched for anywhere in the error message, not only at its start.
struct ConstructorCase {
  const char* label;
  std::string key, group, app, location, tai;
  std::string expected_start;
};

// The key is checked before any coordinate field: the V key with every field empty still reports
// the key. A bad Group with an empty App reports Group, so Group is checked before App.
TEST(PacketWriter, SealArgumentsTestedInOrder) {
  const std::string key = test_signing_key();
  // Replaces the first character of the signing key text with V and keeps the rest.
  const std::string verify_key = "V" + key.substr(1);
  const std::vector<ConstructorCase> cases = {
      {"all good", key, "g", "a", "l", kTai, "accepted"},
      {"key of type V", verify_key, "", "", "", "", "expected one of type"},
      {"bad group before app", key, "a/b", "", "l", kTai, "Group"},
      {"bad app", key, "g", "", "l", kTai, "App"},
      {"bad location", key, "g", "a", "/l", kTai, "Location"},
      {"bad TAI", key, "g", "a", "l", "now", "TAI"},
  };
  for (const ConstructorCase& c : cases) {
    auto writer = PacketWriter::seal(c.key, c.group, c.app, c.location, c.tai);
    const std::string got = writer ? "accepted" : writer.error().message();
    EXPECT_NE(got.find(c.expected_start), std::string::npos) << c.label << ": " << got;
  }
}

// Everything up to the first blank line, including the LF that ends its last line, holds ten
// lines: the Seal mark line, Seal-By and Seal-Sig, the Plex mark line with its four coordinate
// lines, and the Blob mark line with Data-Length.
TEST(PacketWriter, EmptySealHasTenLines) {
  PacketWriter writer = seal_writer();
  const WrittenPacket written = writer.finish().value();
  expect_reads_back(written);
  const std::string head = written.bytes.substr(0, written.bytes.find("\n\n") + 1);
  EXPECT_EQ(std::count(head.begin(), head.end(), '\n'), 10);
  EXPECT_TRUE(written.bytes.ends_with("Data-Length: 0\n\n"));
  const std::string empty_blob = create_blob("").value();
  EXPECT_TRUE(written.bytes.ends_with(empty_blob));
}

TEST(PacketWriter, OutputsMatchTheBuildersAndReadBack) {
  // The two A headers are in descending value order and are still accepted, because sorting is by
  // name only. The value "x: y" checks that a colon in a value is allowed.
  const std::vector<HeaderPair> headers = {{"A", "1"}, {"A", "0"}, {"B", "x: y"}};
  const std::string data = "some\n\ndata";
  PacketWriter plex = PacketWriter::plex("g", "a", "l", kTai).value();
  PacketWriter seal = seal_writer();
  for (const HeaderPair& h : headers) {
    ASSERT_TRUE(plex.add_header(h.name, h.value));
    ASSERT_TRUE(seal.add_header(h.name, h.value));
  }
  // Headers and data in any order, data in pieces.
  PacketWriter blob = PacketWriter::blob();
  for (PacketWriter* w : {&plex, &seal, &blob}) {
    ASSERT_TRUE(w->write_data(data.substr(0, 4)));
    ASSERT_TRUE(w->write_data(data.substr(4)));
  }
  const WrittenPacket plex_out = plex.finish().value();
  EXPECT_EQ(plex_out.bytes, create_plex("g", "a", "l", kTai, headers, data).value());
  expect_reads_back(plex_out);
  EXPECT_EQ(blob.finish().value().bytes, create_blob(data).value());
  const WrittenPacket seal_out = seal.finish().value();
  // Signatures are randomised: the Plex under the Seal lines must match.
  const std::string other_seal =
      create_seal(test_signing_key(), "g", "a", "l", kTai, headers, data).value();
  // kSealHeadSize skips the Seal mark line and signature lines, which change each time the Plex is
  // signed. Everything after them must match byte for byte.
  EXPECT_EQ(seal_out.bytes.substr(kSealHeadSize), other_seal.substr(kSealHeadSize));
  expect_reads_back(seal_out);
  // finish emptied data and headers; the coordinate stays.
  EXPECT_TRUE(seal.kind().headers.empty());
  EXPECT_EQ(seal.data_size(), 0u);
  EXPECT_EQ(seal.kind().group, "g");
}

}  // namespace
}  // namespace vusk::packet
