/*
 * Tests how chunk manifests are read from header lists and from whole packets, and how chunk links
 * are written back. The local `parse` helper feeds name/value pairs to `parse_chunk_manifest` in
 * their given order. The failure suite shows the order of checks: each header is checked as it is
 * met, so the first broken header wins. After that come the Data-Length check, the missing
 * Chunk+Link check, the missing total check and then the range checks. Each case compares the top
 * message and, where given, the innermost cause.
 */
#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "vusk/packet/build.hpp"
#include "vusk/packet/read.hpp"
#include "segment_test_support.hpp"
#include "vusk/segment/chunk_manifest.hpp"

namespace vusk::segment {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Copies each pair into a `packet::HeaderPair` in the same order. Order matters because the
// earliest broken header decides the error and a repeated header's later value wins.
Result<ChunkManifest> parse(const Fields& fields) {
  std::vector<packet::HeaderPair> pairs;
  for (const auto& [name, value] : fields) pairs.push_back({name, value});
  return parse_chunk_manifest(pairs);
}

// One refused manifest: `what` names the case in output and test names, and `message` must equal
// the outermost error message.
struct BadManifest {
  const char* what;
  Fields fields;
  std::string message;
  std::string cause;  // the innermost message, when it differs
};

// Shown by its description, in test names too.
void PrintTo(const BadManifest& c, std::ostream* os) { *os << c.what; }

// Parameterized fixture; each `BadManifest` in the instantiation below becomes its own test.
class ParseFailure : public ::testing::TestWithParam<BadManifest> {};

// `ASSERT_FALSE` ends the test before `error()` is read, so a manifest that parses is reported
// instead of touching an absent error.
TEST_P(ParseFailure, ReportsTheFirstBrokenRule) {
  const BadManifest& c = GetParam();
  auto manifest = parse(c.fields);
  ASSERT_FALSE(manifest) << c.what;
  EXPECT_EQ(manifest.error().message(), c.message) << c.what;
  // An empty `cause` skips the root-cause check. Cases whose error has no inner cause, or whose
  // inner text is not pinned, leave it empty.
  if (!c.cause.empty()) {
    EXPECT_EQ(manifest.error().root_cause(), c.cause) << c.what;
  }
}

// Header name shared by nearly every case; the match is by exact spelling, as the lower-case
// "chunk+link" case shows.
const std::string kTotal = "Content-Total-Length";

// In "data before missing links" the only header is Data-Length 1, and the error is about
// Data-Length rather than absent links, so that check runs first. "out of order" has 10..20 ahead
// of 0..10 and is refused by the start-at-0 check, so links are not sorted before validation.
// "zero total" gets no special message and fails the end-versus-total comparison: 10 against 0.
INSTANTIATE_TEST_SUITE_P(
    Messages, ParseFailure,
    ::testing::Values(
        BadManifest{"no blank", {{"Chunk+Link", "0..10B.x"}, {kTotal, "10"}},
                    "Chunk+Link value must contain a space between range and hash", ""},
        BadManifest{"no dots", {{"Chunk+Link", "010 B.x"}, {kTotal, "10"}},
                    "chunk range must contain '..'", ""},
        BadManifest{"empty start", {{"Chunk+Link", "..5 B.x"}, {kTotal, "5"}},
                    "invalid start offset", "cannot parse integer from empty string"},
        BadManifest{"negative start", {{"Chunk+Link", "-1..5 B.x"}, {kTotal, "5"}},
                    "invalid start offset", "invalid digit found in string"},
        BadManifest{"two blanks", {{"Chunk+Link", "0..10  B.x"}, {kTotal, "10"}},
                    "invalid end offset", "invalid digit found in string"},
        BadManifest{"three dots", {{"Chunk+Link", "0...10 B.x"}, {kTotal, "10"}},
                    "invalid end offset", "invalid digit found in string"},
        BadManifest{"end past 64 bits",
                    {{"Chunk+Link", "0..18446744073709551616 B.x"}, {kTotal, "10"}},
                    "invalid end offset", "number too large to fit in target type"},
        BadManifest{"empty range", {{"Chunk+Link", "5..5 B.x"}, {kTotal, "5"}},
                    "chunk end (5) must be greater than start (5)", ""},
        BadManifest{"reversed range", {{"Chunk+Link", "7..3 B.x"}, {kTotal, "7"}},
                    "chunk end (3) must be greater than start (7)", ""},
        BadManifest{"seal hash", {{"Chunk+Link", "0..10 S.x"}, {kTotal, "10"}},
                    "chunk hash must start with B. or P., got: S.x", ""},
        BadManifest{"one-letter hash", {{"Chunk+Link", "0..10 B"}, {kTotal, "10"}},
                    "chunk hash must start with B. or P., got: B", ""},
        BadManifest{"bad Data-Length", {{"Data-Length", "0x"}, {"Chunk+Link", "0..10 B.x"}},
                    "invalid Data-Length", "invalid digit found in string"},
        BadManifest{"bad total", {{"Chunk+Link", "0..10 B.x"}, {kTotal, ""}},
                    "invalid Content-Total-Length", "cannot parse integer from empty string"},
        BadManifest{"earliest header wins", {{kTotal, "x"}, {"Chunk+Link", "5..5 B.x"}},
                    "invalid Content-Total-Length", ""},
        BadManifest{"data, checked after every header",
                    {{"Data-Length", "1"}, {"Chunk+Link", "0..10 B.x"}, {kTotal, "10"}},
                    "chunk manifest must have Data-Length: 0, got 1", ""},
        BadManifest{"data before missing links", {{"Data-Length", "1"}},
                    "chunk manifest must have Data-Length: 0, got 1", ""},
        BadManifest{"links in lower case", {{"chunk+link", "0..10 B.x"}, {kTotal, "10"}},
                    "no Chunk+Link headers found", ""},
        BadManifest{"no total", {{"Chunk+Link", "0..10 B.x"}}, "missing Content-Total-Length header",
                    ""},
        BadManifest{"first not at 0", {{"Chunk+Link", "1..10 B.x"}, {kTotal, "10"}},
                    "first chunk must start at 0, starts at 1", ""},
        BadManifest{"gap",
                    {{"Chunk+Link", "0..10 B.x"}, {"Chunk+Link", "12..20 B.y"}, {kTotal, "20"}},
                    "gap between chunk 0 and 1: 10 != 12", ""},
        BadManifest{"overlap",
                    {{"Chunk+Link", "0..10 B.x"}, {"Chunk+Link", "8..20 B.y"}, {kTotal, "20"}},
                    "chunk 1 overlaps with chunk 0: 8 < 10", ""},
        BadManifest{"short of the total",
                    {{"Chunk+Link", "0..10 B.x"}, {"Chunk+Link", "10..20 B.y"}, {kTotal, "25"}},
                    "last chunk ends at 20 but total_length is 25", ""},
        BadManifest{"out of order",
                    {{"Chunk+Link", "10..20 B.y"}, {"Chunk+Link", "0..10 B.x"}, {kTotal, "20"}},
                    "first chunk must start at 0, starts at 10", ""},
        BadManifest{"zero total", {{"Chunk+Link", "0..10 B.x"}, {kTotal, "0"}},
                    "last chunk ends at 10 but total_length is 0", ""}));

// Shows what parsing tolerates: unknown headers such as Group and Note are skipped, a leading '+'
// is accepted in offsets and in Data-Length, and Content-Hash-Full is stored without being
// verified.
TEST(ChunkManifest, ParsesWhatTheFormatAllows) {
  auto manifest = parse({{"Group", "g"},
                         {"Chunk+Link", "+0..+5 B.x"},
                         {"Content-Type", "text/plain"},
                         {"Note", "skipped"},
                         {"Chunk+Link", "5..12 P.y"},
                         {kTotal, "99"},
                         {"Content-Hash-Full", "not checked here"},
                         {kTotal, "12"},
                         {"Data-Length", "+0"}});
  // On failure, prints the whole error chain so the refusing rule is visible.
  ASSERT_TRUE(manifest) << manifest.error().full();
  // "+0..+5" reads as 0..5 and the next chunk starts at 5, so the chunks touch. Both end at 12,
  // matching the later total. The prefix B. gives Blob and P. gives NestedManifest.
  const std::vector<ChunkRef> expected = {{"B.x", 0, 5, ChunkKind::Blob},
                                          {"P.y", 5, 12, ChunkKind::NestedManifest}};
  EXPECT_EQ(manifest->chunks, expected);
  EXPECT_EQ(manifest->total_length, 12u);  // the later total counts
  EXPECT_EQ(manifest->content_type, "text/plain");
  EXPECT_EQ(manifest->content_hash_full, "not checked here");

  // Data-Length is compared as a number, so "0", "00" and "+0" all count as zero.
  for (const char* zero : {"0", "00", "+0"}) {
    EXPECT_TRUE(parse({{"Data-Length", zero}, {"Chunk+Link", "0..10 B.x"}, {kTotal, "10"}}))
        << zero;
  }
  // Without Content-Type or Content-Hash-Full headers, both optional fields stay empty instead of
  // holding empty strings.
  auto bare = parse({{"Chunk+Link", "0..10 B.x"}, {kTotal, "10"}});
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->content_type);
  EXPECT_FALSE(bare->content_hash_full);
}

// An empty chunk list gets its own message rather than the first-chunk-at-0 message, since there
// is no first chunk to report.
TEST(ChunkManifest, ValidateRangesNeedsChunks) {
  auto empty = validate_ranges({}, 0);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "no chunks to validate");
}

// Round trip: `build_chunk_links` makes one "Chunk+Link" field per chunk with the value
// "start..end hash" in decimal, and `parse_chunk_link` reads one back.
TEST(ChunkManifest, LinksReadBackIntoTheSameChunks) {
  const std::vector<ChunkRef> chunks = {{"B.h", 0, 33554432, ChunkKind::Blob},
                                        {"P.q", 33554432, 33554433, ChunkKind::NestedManifest}};
  const std::vector<HeaderField> links = build_chunk_links(chunks);
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[0], (HeaderField{"Chunk+Link", "0..33554432 B.h"}));
  EXPECT_EQ(links[1], (HeaderField{"Chunk+Link", "33554432..33554433 P.q"}));
  // Range and hash are passed separately here. The kind is derived from the hash prefix, so B.h
  // comes back as a Blob equal to the first chunk.
  auto one = parse_chunk_link("0..33554432", "B.h");
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, chunks[0]);
  // No chunks give no link fields; unlike `validate_ranges`, building does not refuse an empty
  // list.
  EXPECT_TRUE(build_chunk_links({}).empty());
}

// A manifest read from a real packet: every header line goes in, the mark
// lines and Data-Length included.
TEST(ChunkManifest, ParsesAPlexAndASeal) {
  // Offsets 0..3 and 3..4 cover a total of 4 exactly, so the ranges are valid in both packet kinds
  // below.
  const std::vector<HeaderField> fields = {{"Chunk+Link", "0..3 B.a"},
                                           {"Chunk+Link", "3..4 B.b"},
                                           {"Content-Total-Length", "4"},
                                           {"Content-Type", "x/y"}};
  const std::string key = testing::signing_key();
  // The same headers go into an unsigned Plex and a signed Seal. Both must parse, so the extra
  // header lines each packet carries are ignored.
  for (const bool sealed : {false, true}) {
    const auto pairs = header_pairs(fields);
    // Both packets have empty data, which makes their Data-Length 0 as a manifest requires.
    auto bytes = sealed ? packet::create_seal(key, "g", "a", "f", testing::kTai, pairs, "")
                        : packet::create_plex("g", "a", "f", testing::kTai, pairs, "");
    ASSERT_TRUE(bytes) << bytes.error().full();
    auto packet = packet::read_packet(std::move(*bytes));
    ASSERT_TRUE(packet) << packet.error().full();
    // This overload takes a read `Packet` instead of a header list.
    auto manifest = parse_chunk_manifest(*packet);
    ASSERT_TRUE(manifest) << manifest.error().full();
    EXPECT_EQ(manifest->chunks.size(), 2u);
    EXPECT_EQ(manifest->total_length, 4u);
    EXPECT_EQ(manifest->content_type, "x/y");
  }
  // A Plex with data is no manifest.
  auto with_data = packet::create_plex("g", "a", "f", testing::kTai,
                                       header_pairs(fields), "abc");
  ASSERT_TRUE(with_data);
  // `from_trusted` wraps the bytes without the reading step. The data "abc" gives Data-Length 3,
  // which the manifest rule refuses.
  auto wrong = parse_chunk_manifest(packet::Packet::from_trusted(std::move(*with_data)));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "chunk manifest must have Data-Length: 0, got 3");
}

}  // namespace
}  // namespace vusk::segment
