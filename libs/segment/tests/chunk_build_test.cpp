/*
 * Checks the chunk builders: splitting content into wrapper Plex packets that carry Blobs, turning
 * chunk refs into flat manifest headers, and folding too many refs into a tree of nested
 * sub-manifest packets. Each test builds bytes, reads them back with read_packet_view or
 * parse_chunk_manifest, and compares hashes, locations, ranges and the exact error text. The
 * limits under test are the header room of a Plex, packet::kMaxData for one chunk, and the
 * caller's top and sub-manifest link counts.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "segment_test_support.hpp"
#include "vusk/packet/build.hpp"
#include "vusk/packet/limits.hpp"
#include "vusk/packet/read.hpp"
#include "vusk/segment/chunk_build.hpp"

namespace vusk::segment {
namespace {

// Every ref from blob_refs carries this same hash string; the tests only compare it as text.
const std::string kHash = "B.0123456789012345678901234567890123456789012.H3";

// `n` Blob refs of 10 bytes each, back to back.
std::vector<ChunkRef> blob_refs(std::size_t n) {
  std::vector<ChunkRef> refs;
  refs.reserve(n);
  // Ref i covers i*10 to i*10+10, so the ranges touch end to start and n refs cover 10n bytes; for
  // example, 3 refs give 0..10, 10..20 and 20..30, and 511 refs end at 5110.
  for (std::uint64_t i = 0; i < n; ++i) refs.push_back({kHash, i * 10, i * 10 + 10, ChunkKind::Blob});
  return refs;
}

// Unwraps with value(), so it is used only on bytes the test expects to parse.
packet::Packet read(const std::string& bytes) { return packet::read_packet_view(bytes).value(); }

// One header slot goes to Content-Total-Length and each extra header takes another, so the room
// left for links is 511 minus the extra count: 0 extras give 511, 510 give 1, and 511 or more give
// an error instead of zero.
TEST(ChunkBuild, FlatManifestRoom) {
  EXPECT_EQ(max_flat_chunk_count(0).value(), 511u);
  EXPECT_EQ(max_flat_chunk_count(1).value(), 510u);
  EXPECT_EQ(max_flat_chunk_count(510).value(), 1u);
  for (const std::size_t full : {511u, 600u}) {
    auto none = max_flat_chunk_count(full);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "flat chunk manifest has no room for Chunk+Link headers");
  }
}

TEST(ChunkBuild, ContentBlobHashIsTheBlobsHash) {
  for (const std::string& content : {std::string(), std::string("hello"), std::string(70000, 'x')}) {
    const std::string blob = packet::create_blob(content).value();
    // The size is streamed on failure so the failing case among the three contents can be told
    // apart.
    EXPECT_EQ(content_blob_hash(content), read(blob).pkt_hash()) << content.size();
  }
}

TEST(ChunkBuild, FlatManifestHeadersOverChunkPackets) {
  const std::string content = "0123456789abcdefghij0";
  const auto chunks = build_flat_chunk_packets("g", "a", "d/f", content, 10).value();
  ASSERT_EQ(chunks.size(), 3u);
  const std::vector<HeaderField> stat = {{"Stat-Mode", "0644"}};
  // Twenty-one bytes at chunk size 10 give chunks 0..10, 10..20 and 20..21, so the headers are the
  // extra header, Content-Total-Length and three links in content order.
  const auto headers = build_flat_manifest_headers(chunks, content.size(), stat).value();
  ASSERT_EQ(headers.size(), 5u);
  EXPECT_EQ(headers[0], stat[0]);
  EXPECT_EQ(headers[1], (HeaderField{"Content-Total-Length", "21"}));
  EXPECT_EQ(headers[2], (HeaderField{"Chunk+Link", "0..10 " + chunks[0].blob_hash}));
  EXPECT_EQ(headers[4], (HeaderField{"Chunk+Link", "20..21 " + chunks[2].blob_hash}));

  // With 511 extras plus Content-Total-Length no slot is left at all, which is reported
  // differently from having some slots but too few.
  const std::vector<HeaderField> full(511, HeaderField{"X-A", "v"});
  EXPECT_EQ(build_flat_manifest_headers(chunks, content.size(), full).error().message(),
            "flat chunk manifest has no room for Chunk+Link headers");
  // With 509 extras, two link slots remain for three chunks, so the file is too large rather than
  // the manifest being out of room.
  const std::vector<HeaderField> crowded(509, HeaderField{"X-A", "v"});
  EXPECT_EQ(build_flat_manifest_headers(chunks, content.size(), crowded).error().message(),
            "file too large for flat chunk manifest");
}

struct ManifestTestCase {
  const char* name;
  std::vector<packet::HeaderPair> headers;
  bool manifest;
};

TEST(ChunkManifestTest, IsChunkManifest) {
  // Data-Length must read exactly "0"; any one such header among several is enough, and header
  // names match case-sensitively.
  const std::vector<ManifestTestCase> cases = {
      {"link and empty data", {{"Chunk+Link", "x"}, {"Data-Length", "0"}}, true},
      {"data length 00", {{"Chunk+Link", "x"}, {"Data-Length", "00"}}, false},
      {"no link", {{"Content-Total-Length", "5"}, {"Data-Length", "0"}}, false},
      {"no data length", {{"Chunk+Link", "x"}}, false},
      {"any zero data length counts", {{"Data-Length", "5"}, {"Chunk+Link", "x"}, {"Data-Length", "0"}}, true},
      {"name case matters", {{"chunk+link", "x"}, {"Data-Length", "0"}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_chunk_manifest(c.headers), c.manifest) << c.name;
}

TEST(ChunkBuild, Locations) {
  // The wrapper keeps the file's directory and replaces the file name with ".chunk." and the hash;
  // a file with no directory gets no prefix.
  EXPECT_EQ(chunk_wrapper_location("docs/big.iso", kHash), "docs/.chunk." + kHash);
  EXPECT_EQ(chunk_wrapper_location("big.iso", kHash), ".chunk." + kHash);
  // Sub-manifests use the same directory rule, with the given name and the sub-manifest index
  // appended after a dot.
  EXPECT_EQ(nested_manifest_location("a/b/c.bin", "N", 1177), "a/b/.chunk.N.1177");
  EXPECT_EQ(nested_manifest_location("c.bin", "N", 0), ".chunk.N.0");
}

TEST(ChunkBuild, ChunkSizeLimits) {
  for (const auto& [size, message] :
       {std::pair<std::uint64_t, const char*>{0, "chunk_size must be > 0"},
        {packet::kMaxData + 1, "chunk_size exceeds 32 MiB blob limit"}}) {
    // Chunk size 0 and one byte over the Blob limit are both refused before any packet is built;
    // kMaxData itself is allowed.
    auto chunks = build_flat_chunk_packets("g", "a", "f", "abc", size);
    ASSERT_FALSE(chunks);
    EXPECT_EQ(chunks.error().message(), message);
  }
  // Empty content is not an error: it yields no chunks, whereas a manifest over no refs is
  // refused.
  auto empty = build_flat_chunk_packets("g", "a", "f", "", 4);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto no_refs = build_manifest_headers_from_refs({}, 0, {});
  ASSERT_FALSE(no_refs);
  EXPECT_EQ(no_refs.error().message(), "chunk manifest requires at least one chunk");
  // A coordinate the packet rules refuse fails the whole build.
  EXPECT_FALSE(build_flat_chunk_packets("g/x", "a", "f", "abc", 2));
}

// The largest chunk size: a full chunk and a one-byte rest.
TEST(ChunkBuild, ContentOneByteOverTheBlobLimit) {
  const std::uint64_t c = packet::kMaxData;
  std::string content(c + 1, 'x');
  // The last byte differs so the one-byte rest is a Blob distinct from the first chunk's bytes.
  content[c] = 'y';
  auto chunks = build_flat_chunk_packets("g", "a", "docs/big.iso", content, c);
  ASSERT_TRUE(chunks) << chunks.error().full();
  ASSERT_EQ(chunks->size(), 2u);
  EXPECT_EQ((*chunks)[0].ref(), (ChunkRef{(*chunks)[0].blob_hash, 0, c, ChunkKind::Blob}));
  EXPECT_EQ((*chunks)[1].ref(), (ChunkRef{(*chunks)[1].blob_hash, c, c + 1, ChunkKind::Blob}));

  // Each wrapper is a valid Plex at TAI zero beside the manifest, carrying
  // the Blob that its ref names.
  const packet::Packet last = read((*chunks)[1].packet);
  const packet::Unpacked parts = last.unpack();
  EXPECT_EQ(parts.data, "y");
  EXPECT_EQ(parts.tai, kChunkTai);
  EXPECT_EQ(parts.location, "docs/.chunk." + (*chunks)[1].blob_hash);
  EXPECT_EQ((*chunks)[1].blob_hash, read(packet::create_blob("y").value()).pkt_hash());
  // The tail of the wrapper's hash list is the carried Blob's hash followed by a newline, which
  // ties the wrapper to the ref's hash.
  EXPECT_EQ(last.hashes().substr(49), (*chunks)[1].blob_hash + "\n");

  // Content of exactly one chunk size yields one chunk, with no empty trailing chunk.
  auto exact = build_flat_chunk_packets("g", "a", "f", std::string_view(content).substr(0, c), c);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size(), 1u);
}

// Chunks depend on the bytes and the directory only: the same content
// gives the same packets, and equal chunks of two files share a wrapper.
TEST(ChunkBuild, DeterministicAndShared) {
  const std::string content = "abcdefghij";
  auto one = build_flat_chunk_packets("g", "a", "dir/one", content, 4).value();
  auto again = build_flat_chunk_packets("g", "a", "dir/one", content, 4).value();
  auto other = build_flat_chunk_packets("g", "a", "dir/other", "abcdXY", 4).value();
  ASSERT_EQ(one.size(), 3u);
  for (std::size_t i = 0; i < one.size(); ++i) EXPECT_EQ(one[i].packet, again[i].packet);
  // Both files sit in "dir" and start with "abcd", so their first wrapper packets are identical;
  // the second chunks ("efgh" and "XY") differ.
  EXPECT_EQ(one[0].packet, other[0].packet);
  EXPECT_NE(one[1].packet, other[1].packet);
  // The last chunk holds only the remaining two bytes, not a padded chunk.
  EXPECT_EQ(read(one[2].packet).data(), "ij");
  // A single-segment location puts the wrappers directly under the app.
  auto top = build_flat_chunk_packets("g", "a", "big.iso", content, 4).value();
  EXPECT_EQ(read(top[0].packet).unpack().location, ".chunk." + top[0].blob_hash);
}

TEST(ChunkBuild, FlatManifestHeaders) {
  const std::vector<HeaderField> extra = {{"Content-Hash-Full", kHash}};
  // The extra headers come first, then Content-Total-Length, then one "start..end hash" link per
  // ref in order.
  auto headers = build_flat_manifest_headers_from_refs(blob_refs(2), 20, extra);
  ASSERT_TRUE(headers) << headers.error().full();
  const std::vector<HeaderField> expected = {{"Content-Hash-Full", kHash},
                                             {"Content-Total-Length", "20"},
                                             {"Chunk+Link", "0..10 " + kHash},
                                             {"Chunk+Link", "10..20 " + kHash}};
  EXPECT_EQ(*headers, expected);

  // 511 links and Content-Total-Length fill a Plex exactly.
  auto full = build_flat_manifest_headers_from_refs(blob_refs(511), 5110, {});
  ASSERT_TRUE(full) << full.error().full();
  ASSERT_EQ(full->size(), packet::kMaxExtraHeaders);
  auto plex = packet::create_plex("g", "a", "f", testing::kTai, header_pairs(*full), "");
  ASSERT_TRUE(plex) << plex.error().full();
  auto manifest = parse_chunk_manifest(read(*plex));
  ASSERT_TRUE(manifest) << manifest.error().full();
  EXPECT_EQ(manifest->chunks, blob_refs(511));

  std::vector<ChunkRef> nested = blob_refs(2);
  nested[1].kind = ChunkKind::NestedManifest;
  const std::vector<HeaderField> too_many_extra(511, HeaderField{"X", "y"});
  struct Case {
    std::vector<ChunkRef> refs;
    std::vector<HeaderField> extra;
    const char* message;
  };
  const Case cases[] = {
      {blob_refs(511), extra, "file too large for flat chunk manifest"},
      {nested, {}, "flat chunk manifest requires blob chunk refs"},
      {blob_refs(1), too_many_extra, "flat chunk manifest has no room for Chunk+Link headers"},
      {{}, {}, "chunk manifest requires at least one chunk"},
  };
  for (const Case& c : cases) {
    auto refused = build_flat_manifest_headers_from_refs(c.refs, 0, c.extra);
    ASSERT_FALSE(refused) << c.message;
    EXPECT_EQ(refused.error().message(), c.message);
  }
}

// A top limit of 0 and a sub-manifest limit below 2 are refused before the refs are looked at; an
// empty ref list is refused too.
TEST(ChunkBuild, NestedLimits) {
  struct Case {
    std::size_t refs, top, sub;
    const char* message;
  };
  for (const Case& c : {Case{1, 0, 2, "max_top_refs must be > 0"},
                        Case{1, 1, 1, "max_submanifest_refs must be >= 2"},
                        Case{0, 1, 2, "nested chunk manifest requires at least one chunk"}}) {
    auto build = build_nested_manifest_packets("g", "a", "f", "N", blob_refs(c.refs), c.top, c.sub);
    ASSERT_FALSE(build) << c.message;
    EXPECT_EQ(build.error().message(), c.message);
  }
  // When the refs already fit the top limit, no sub-manifest is built and the top refs are the
  // input unchanged.
  auto fits = build_nested_manifest_packets("g", "a", "f", "N", blob_refs(511), 511, 511);
  ASSERT_TRUE(fits);
  EXPECT_TRUE(fits->packets.empty());
  EXPECT_EQ(fits->top_refs, blob_refs(511));
}

TEST(ChunkBuild, NestedTwoSubManifests) {
  // With 1000 refs and 511 links a sub-manifest, sub-manifest 0 takes refs 0..510 (bytes 0..5110)
  // and sub-manifest 1 takes the other 489 (bytes 5110..10000); two top refs fit under 511, so
  // there is no second level.
  auto build = build_nested_manifest_packets("g", "a", "dir/f", "N", blob_refs(1000), 511, 511);
  ASSERT_TRUE(build) << build.error().full();
  ASSERT_EQ(build->packets.size(), 2u);
  ASSERT_EQ(build->top_refs.size(), 2u);
  const std::vector<ChunkRef> all = blob_refs(1000);
  const std::uint64_t split = 5110;  // the end of ref 510
  for (std::size_t n = 0; n < 2; ++n) {
    const packet::Packet sub = read(build->packets[n]);
    const ChunkRef& top = build->top_refs[n];
    EXPECT_EQ(top.hash, sub.pkt_hash());
    EXPECT_EQ(top.kind, ChunkKind::NestedManifest);
    EXPECT_EQ(top.start, n == 0 ? 0 : split);
    EXPECT_EQ(top.end, n == 0 ? split : 10000u);
    EXPECT_EQ(sub.unpack().location, nested_manifest_location("dir/f", "N", n));
    EXPECT_EQ(sub.unpack().tai, kChunkTai);
    EXPECT_FALSE(sub.header("Content-Hash-Full"));
    // Its own links count from 0 over the slice it covers.
    auto manifest = parse_chunk_manifest(sub);
    ASSERT_TRUE(manifest) << manifest.error().full();
    EXPECT_EQ(manifest->total_length, top.end - top.start);
    ASSERT_EQ(manifest->chunks.size(), n == 0 ? 511u : 489u);
    const ChunkRef& first = manifest->chunks.front();
    EXPECT_EQ(first.start, 0u);
    EXPECT_EQ(first.end, 10u);
    EXPECT_EQ(first.hash, all[n * 511].hash);
  }
}

// Small limits show the same tree as 511/511 over 600,000 chunks: 11
// first-level sub-manifests (n 0 to 10, the last with 2 links), then 3
// second-level ones (n 11 to 13).
TEST(ChunkBuild, NestedTwoLevels) {
  // 42 refs at 4 a sub-manifest give 11 first-level packets (indexes 0..10, the last holding
  // 42-40=2 links); 11 refs still exceed 4, so they fold into 3 second-level packets (11..13), the
  // last holding 11-8=3 links starting with packet 8.
  auto build = build_nested_manifest_packets("g", "a", "f", "N", blob_refs(42), 4, 4);
  ASSERT_TRUE(build) << build.error().full();
  ASSERT_EQ(build->packets.size(), 14u);
  ASSERT_EQ(build->top_refs.size(), 3u);
  EXPECT_EQ(parse_chunk_manifest(read(build->packets[10]))->chunks.size(), 2u);
  const packet::Packet last = read(build->packets[13]);
  EXPECT_EQ(last.unpack().location, ".chunk.N.13");
  auto second_level = parse_chunk_manifest(last);
  ASSERT_TRUE(second_level);
  EXPECT_EQ(second_level->chunks.size(), 11u - 2 * 4);
  EXPECT_EQ(second_level->chunks.front().kind, ChunkKind::NestedManifest);
  EXPECT_EQ(second_level->chunks.front().hash, read(build->packets[8]).pkt_hash());
  // The three top refs must tile all 420 bytes, which is 42 refs of 10 bytes each.
  ASSERT_TRUE(validate_ranges(build->top_refs, 420));
  EXPECT_EQ(build->top_refs[2].hash, last.pkt_hash());
}

// Built one chunk at a time, the chunks are those of the whole content.
TEST(ChunkBuild, OneChunkAtATime) {
  const std::string content = "abcdefghij";
  const auto whole = build_flat_chunk_packets("g", "a", "dir/f", content, 4).value();
  ASSERT_EQ(whole.size(), 3u);
  for (const FlatChunkPacket& expected : whole) {
    const std::string_view bytes =
        std::string_view(content).substr(expected.start, expected.end - expected.start);
    // Given only its bytes and start offset, one chunk builds to the same packet and ref as in the
    // whole build, so chunks can be produced while streaming.
    auto chunk = build_flat_chunk_packet("g", "a", "dir/f", bytes, expected.start);
    ASSERT_TRUE(chunk) << chunk.error().full();
    EXPECT_EQ(chunk->packet, expected.packet);
    EXPECT_EQ(chunk->ref(), expected.ref());
  }
  const std::string too_large(packet::kMaxData + 1, 'x');
  // A single chunk over the Blob limit gets the same message as an oversized chunk size.
  auto refused = build_flat_chunk_packet("g", "a", "f", too_large, 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "chunk_size exceeds 32 MiB blob limit");
}

}  // namespace
}  // namespace vusk::segment
