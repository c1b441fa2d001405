// Thin forms, index paths, hash types and the facts read back from thin bytes.

#include <string>

#include <gtest/gtest.h>

#include "vusk/packet/build.hpp"
#include "vusk/packet/keys.hpp"
#include "vusk/packet/marks.hpp"
#include "vusk/packet/packet.hpp"
#include "vusk/packet/read_thin.hpp"
#include "vusk/packet/thin.hpp"
#include "vusk/packet/trusted.hpp"

namespace vusk::packet {
namespace {

// Each test builds real packets with the create_* builders, shrinks them with as_thin and compares
// the result with slices of the full bytes. Blobs and nulls stay whole, a plex is cut after the
// line naming its blob, and every seal shrinks to one fixed size. The same thin bytes then go to
// the index-path builder, the hash-type checks, and the trusted::* readers that pull group,
// location, TAI, key and embedded hashes out of them. read_thin_packet is last, with each refusal
// checked against its exact message.
const std::string kM(kMark);
// Fixed TAI text shared by every builder call, so index paths and parsed headers can be compared
// against it.
const std::string kTai = "1700000000:000000001";
// A hash string that validate_packet_hash accepts; the tests alter it to get wrongly typed or
// short hashes.
const std::string kEmpty(kEmptyBlobHash);

// Group and app are always "g" and "a"; the builder result is dereferenced without a check, so
// callers must pass inputs it accepts.
std::string make_plex(std::string_view location, std::initializer_list<HeaderPair> headers,
                      std::string_view data = "data") {
  return *create_plex("g", "a", location, kTai, headers, data);
}
std::string make_seal() {
  // Static, so the key pair is generated once and every seal in the run is signed with the same
  // key.
  static const KeyTexts keys = generate_signing_verifying_pair();
  return *create_seal(keys.signing_key, "g", "a", "l", kTai, {{"X", "y"}}, "sealed");
}
// Dereferences as_thin without a check and copies the thin bytes into an owned string for
// comparison.
std::string thin_of(const std::string& bytes) { return std::string(*as_thin(bytes)); }

TEST(Thin, FormOfEachType) {
  const std::string blob = *create_blob("abc");
  const std::string null = *create_null_with_headers({{"A", "b"}}, "xyz");
  // Blob and null packets have no shorter form: their thin bytes equal the full bytes.
  EXPECT_EQ(thin_of(blob), blob);
  EXPECT_EQ(thin_of(null), null);

  // The mark line naming the plex's embedded blob; with a 48-char hash it is 55 bytes, which is
  // why the tests take the last 55 bytes as the final line.
  const std::string blob_line = kM + ": " + std::string(Packet::from_trusted(blob).pkt_hash()) + "\n";
  const std::string plain = make_plex("l", {}, "abc");
  // A plex's thin form is its full bytes cut just after the first blob line, so the blob data
  // itself is dropped.
  EXPECT_EQ(thin_of(plain), plain.substr(0, plain.find(blob_line) + blob_line.size()));
  EXPECT_EQ(thin_of(plain).substr(thin_of(plain).size() - 55), blob_line);

  const std::string extra = make_plex("l", {{"Zeta", "1"}, {"Alpha", "2"}}, "abc");
  // Extra headers given as Zeta then Alpha come out sorted by name, right before the blob line.
  EXPECT_NE(thin_of(extra).find("Alpha: 2\nZeta: 1\n" + blob_line), std::string::npos);

  // The mark inside a value is no line start.
  const std::string marked = make_plex("x" + kM + ": y", {{"H", kM + ": z"}}, "abc");
  EXPECT_EQ(thin_of(marked).substr(thin_of(marked).size() - 55), blob_line);

  // Seals reduce to one fixed size whatever their data.
  EXPECT_EQ(thin_of(make_seal()).size(), kThinSealSize);
  // Bytes with a mark line but no embedded hash line have no thin form.
  EXPECT_EQ(as_thin(kM + ": P.x\nGroup: g\n").error().message(), "Packet missing embedded hash line");
}

TEST(Thin, IndexPaths) {
  const std::string plex = make_plex("x/y", {});
  const Packet p = Packet::from_trusted(plex);
  // A plex path is group, app, each location level, the "|" separator, the type, the TAI and the
  // packet hash.
  EXPECT_EQ(fs_full_index_path(p),
            "g/a/x/y/|/plex/" + kTai + "/" + std::string(p.pkt_hash()));
  const Packet s = Packet::from_trusted(make_seal());
  // A seal path adds the Seal-By key between the type and the TAI.
  EXPECT_EQ(fs_full_index_path(s), "g/a/l/|/seal/" + std::string(*s.header("Seal-By")) + "/" +
                                       kTai + "/" + std::string(s.pkt_hash()));
  // Blobs have no index path.
  EXPECT_FALSE(fs_full_index_path(Packet::from_trusted(*create_blob("b"))));
}

TEST(Thin, HashTypes) {
  // Each case pairs hash text with the expected type name or exact error; a body like "x" is
  // enough for the type to be read.
  struct Case {
    const char* text;
    const char* want;  // type name or the error
  } cases[] = {
      {"B.x", "Blob"}, {"P.x", "Plex"}, {"S.x", "Seal"}, {"0.H3", "Null"},
      {"", "Empty hash"}, {"V.x", "Expected a packet hash with type B,P,S,0 - got V"},
  };
  for (const Case& c : cases) {
    auto type = try_hash_packet_type(c.text);
    EXPECT_EQ(type ? std::string(packet_type_name(*type)) : type.error().message(), c.want)
        << c.text;
  }
  EXPECT_TRUE(validate_packet_hash(kEmpty));
  EXPECT_FALSE(validate_packet_hash("V" + kEmpty.substr(1)));
  EXPECT_EQ(validate_packet_hash("abc").error().message(),
            "Invalid input size: Expected 48 chars, got 3");
  EXPECT_TRUE(validate_verifying_key(generate_signing_verifying_pair().verification_key));
  // A packet hash is refused as a verifying key.
  EXPECT_FALSE(validate_verifying_key(kEmpty));
}

TEST(Trusted, FactsFromThinBytes) {
  const std::string plex = make_plex("x/y", {});
  const std::string thin = thin_of(plex);
  // Reads group, location and TAI back from the thin plex bytes; they must equal what make_plex
  // passed.
  const auto headers = trusted::trusted_parse_thin_plex_headers(thin);
  ASSERT_TRUE(headers);
  EXPECT_EQ(headers->group, "g");
  EXPECT_EQ(headers->location, "x/y");
  EXPECT_EQ(headers->tai, kTai);
  // A header block missing Group, Location and TAI gives no result.
  EXPECT_FALSE(trusted::trusted_parse_thin_plex_headers(kM + ": P.x\nApp: a\n"));

  const std::string seal = make_seal();
  const Packet s = Packet::from_trusted(seal);
  // The verifying key read from a thin seal equals the full seal's Seal-By header.
  EXPECT_EQ(trusted::trusted_parse_thin_seal_verifying_key(thin_of(seal)), s.header("Seal-By"));
  // The P-typed hash in a thin seal is the hash of the plex inside the full seal.
  EXPECT_EQ(trusted::trusted_extract_embedded_hash(thin_of(seal), 'P'),
            std::string(Packet::from_trusted(*trusted::trusted_extract_embedded_plex(seal)).pkt_hash()));
  // The B-typed hash of a thin plex is the 48 bytes ahead of its final LF.
  EXPECT_EQ(trusted::trusted_extract_embedded_hash(thin, 'B'),
            std::string(thin.substr(thin.size() - 49, 48)));
  // Only the last line of the type counts, and it must be 48 bytes long.
  const std::string short_last = kM + ": B." + kEmpty.substr(2) + "\n" + kM + ": B." +
                                 kEmpty.substr(2, 44) + "\n";
  // The earlier full-length line does not help: the shortened last line decides.
  EXPECT_FALSE(trusted::trusted_extract_embedded_hash(short_last, 'B'));
  // Returns the index just past the LF, or the string size when no LF follows.
  EXPECT_EQ(trusted::trusted_find_line_end("ab\ncd", 0), 3u);
  EXPECT_EQ(trusted::trusted_find_line_end("ab\ncd", 3), 5u);
}

TEST(ReadThin, Refusals) {
  const std::string plex_thin = thin_of(make_plex("l", {}));
  const std::string seal_thin = thin_of(make_seal());
  // The plex's final 55-byte mark line.
  const std::string tail = plex_thin.substr(plex_thin.size() - 55);
  std::string seal_in_plex = plex_thin;
  // Changing the first hash character of the final line, 49 bytes from the end, to S makes the
  // plex point at a seal.
  seal_in_plex.replace(seal_in_plex.size() - 49, 1, "S");
  std::string four_lines = seal_thin;
  // Inserting a header before the final 55-byte line gives the seal a fourth header line.
  four_lines.insert(seal_thin.size() - 55, "Extra: x\n");
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;  // "Plex <hash>", "Seal <hash>" or the error
  } cases[] = {
      {"plex", plex_thin, "Plex " + plex_thin.substr(plex_thin.size() - 49, 48)},
      {"seal", seal_thin, "Seal " + seal_thin.substr(seal_thin.size() - 49, 48)},
      {"no mark", "abc", "Missing mark line"},
      {"short", kM + ": ", "Packet too short"},
      {"null", kM + ": 0.H3\n", "Null packets cannot appear in thin format"},
      {"blob", *create_blob("x"), "Blob packets have no thin format (thin == full)"},
      {"56 bytes", kM + ": P" + std::string(49, 'x'), "Packet too short for thin format"},
      {"under 111 bytes", "\xF0\x9F\x96\xA7: P\n" + tail.substr(0, 55), "Packet too short for thin format"},
      {"no final LF", plex_thin.substr(0, plex_thin.size() - 1) + "x", "Thin packet must end with LF"},
      {"seal in plex", seal_in_plex, "Thin Plex must reference Blob"},
      {"fourth seal line", four_lines, "Thin Seal must have exactly 3 header lines"},
  };
  for (const Case& c : cases) {
    auto got = read_thin_packet(c.bytes);
    // A success is printed as type name and inner hash, so both outcomes compare as one string.
    EXPECT_EQ(got ? fmt::format("{} {}", packet_type_name(got->type), got->inner_hash)
                  : got.error().message(),
              c.want)
        << c.name;
  }
}

}  // namespace
}  // namespace vusk::packet
