/*
 * Tests ChunkTable. The table is built from a parsed manifest and lists the hashes it still wants
 * in manifest order. It files packets through take or take_validated and serves them to
 * segment::ChunkLoader through fetcher() or shared_fetcher(). A nested manifest, once taken, adds
 * its own links to what is wanted. The file also tests is_chunk_manifest and the listing_lines and
 * listing_json helpers.
 */
#include "vusk/cli/chunk_table.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chunk_packets.hpp"
#include "vusk/packet/build.hpp"
#include "vusk/packet/read.hpp"
#include "vusk/packet/tai.hpp"

namespace vusk::cli {
namespace {

using packet::Packet;

using chunk_packets::blob;
using chunk_packets::hash_of;
using chunk_packets::manifest;

TEST(ChunkTable, FlatManifestWithARepeatedChunk) {
  const std::string a = blob("hello "), b = blob("world");
  const Packet top = packet::read_packet(manifest({{a, 6}, {b, 5}, {a, 6}})).value();
  ASSERT_TRUE(is_chunk_manifest(top));
  ChunkTable table(segment::parse_chunk_manifest(top).value());
  // wanted() keeps repeats: `a` is listed twice because the manifest links it twice.
  EXPECT_EQ(table.wanted(), (std::vector<std::string>{hash_of(a), hash_of(b), hash_of(a)}));
  ASSERT_TRUE(table.take(a, "ctx"));
  // After `a` is taken, both links to it are satisfied, so missing() shows only `b`.
  EXPECT_EQ(table.missing(), (std::vector<std::string>{hash_of(b)}));
  ASSERT_TRUE(table.take(b, "ctx"));
  EXPECT_TRUE(table.wanted().empty());
  segment::ChunkLoader loader{segment::parse_chunk_manifest(top).value(), true};
  // collect_all joins the chunks in manifest order: 6 + 5 + 6 = 17 bytes.
  EXPECT_EQ(loader.collect_all(table.fetcher()).value(), "hello worldhello ");
}

TEST(ChunkTable, NestedManifestsWantTheirOwnChunks) {
  const std::string a = blob("ab"), b = blob("cd"), c = blob("ef");
  const std::string inner = manifest({{a, 2}, {b, 2}}, "inner");
  const Packet top = packet::read_packet(manifest({{inner, 4}, {c, 2}})).value();
  ChunkTable table(segment::parse_chunk_manifest(top).value());
  ASSERT_TRUE(table.take(inner, "ctx"));
  ASSERT_TRUE(table.take(c, "ctx"));
  // Taking `inner` adds its links `a` and `b`; `c` was already taken, so only the inner chunks
  // remain wanted.
  EXPECT_EQ(table.wanted(), (std::vector<std::string>{hash_of(a), hash_of(b)}));
  ASSERT_TRUE(table.take(a, "ctx"));
  ASSERT_TRUE(table.take(b, "ctx"));
  segment::ChunkLoader loader{segment::parse_chunk_manifest(top).value(), true};
  EXPECT_EQ(loader.collect_all(table.fetcher()).value(), "abcdef");
}

TEST(ChunkTable, MissingChunkAndBadPackets) {
  const std::string a = blob("x");
  const Packet top = packet::read_packet(manifest({{a, 1}})).value();
  ChunkTable table(segment::parse_chunk_manifest(top).value());
  segment::ChunkLoader loader{segment::parse_chunk_manifest(top).value(), true};
  // Nothing has been taken yet, so the fetch fails on the first link.
  EXPECT_EQ(loader.collect_all(table.fetcher()).error().message(), "blob not found: " + hash_of(a));
  const auto bad = table.take("not a packet", "failed to parse received chunk packet");
  ASSERT_FALSE(bad);
  // An unreadable packet is refused with the given context as the whole message.
  EXPECT_EQ(bad.error().message(), "failed to parse received chunk packet");
}

// Packets the reply reader validated are filed without a second reading;
// the shared fetch serves each from the packet it came in, nested
// manifests included, and a repeated packet is filed once.
TEST(ChunkTable, ValidatedPacketsThroughTheSharedFetch) {
  const std::string a = blob("ab"), b = blob("cd"), c = blob(std::string(70000, 'e'));
  const std::string inner = manifest({{a, 2}, {b, 2}}, "inner");
  const Packet top = packet::read_packet(manifest({{inner, 4}, {c, 70000}, {a, 2}})).value();
  ChunkTable table(segment::parse_chunk_manifest(top).value());
  // Kept as the exchange keeps them; the table outlives the store.
  auto store = std::make_unique<client::PacketStore>();
  // The arrivals repeat `a` and `inner`, yet size() counts the four distinct packets: inner, c, a
  // and b.
  for (const std::string* p : {&inner, &c, &a, &b, &a, &inner}) {
    ASSERT_TRUE(table.take_validated(store->keep(*p), "ctx"));
  }
  EXPECT_TRUE(table.wanted().empty());
  EXPECT_EQ(table.size(), 4u);
  // What no manifest names is not kept.
  ASSERT_TRUE(table.take_validated(store->keep(blob("unasked")), "ctx"));
  EXPECT_EQ(table.size(), 4u);
  // The store is destroyed before any read, so the loaders below must be served from what the
  // table kept.
  store.reset();
  const std::string content = "abcd" + std::string(70000, 'e') + "ab";
  std::string seen;
  const segment::ChunkLoader loader{segment::parse_chunk_manifest(top).value(), true};
  // visit_all hands each chunk to the callback in manifest order, with the nested chunks in place
  // of their manifest.
  ASSERT_TRUE(loader.visit_all(table.shared_fetcher(), [&seen](std::string_view bytes) {
    seen += bytes;
    return Result<void>();
  }));
  EXPECT_EQ(seen, content);
  EXPECT_EQ(loader.collect_all(table.fetcher()).value(), content);
  // A nested manifest that does not parse is refused under the context.
  const std::string plain =
      packet::create_plex("g", "a", "p", packet::Tai::now().text(), {}, "").value();
  client::PacketStore more;
  const auto bad = table.take_validated(more.keep(plain), "failed to parse received chunk packet");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "failed to parse received chunk packet");
}

TEST(ChunkTable, ManifestDetection) {
  // This Plex has a Chunk+Link header and the body "data", and is expected not to count as a
  // manifest; the Blob in the next check is expected not to count either.
  const std::string plain =
      packet::create_plex("g", "a", "f", packet::Tai::now().text(),
                          {{"Chunk+Link", "0..1 B.x"}}, "data").value();
  EXPECT_FALSE(is_chunk_manifest(packet::read_packet(std::string(plain)).value()));
  EXPECT_FALSE(is_chunk_manifest(packet::read_packet(blob("")).value()));
}

TEST(Listing, LinesAndJson) {
  EXPECT_EQ(listing_lines("a\nb\n"), (std::vector<std::string>{"a", "b"}));
  // Lines split on LF; a CR before the LF is dropped; an empty line in the middle is kept, and the
  // final terminator adds no empty line.
  EXPECT_EQ(listing_lines("a\r\n\nb"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_TRUE(listing_lines("").empty());
  EXPECT_EQ(listing_json({"a", "b"}), "[\"a\",\"b\"]\n");
  EXPECT_EQ(listing_json({}), "[]\n");
  // Quotes and backslashes are escaped with a backslash, and the array is followed by a newline.
  EXPECT_EQ(listing_json({"q\"\\"}), "[\"q\\\"\\\\\"]\n");
}

}  // namespace
}  // namespace vusk::cli
