#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "segment_test_support.hpp"
#include "vusk/packet/build.hpp"
#include "vusk/packet/limits.hpp"
#include "vusk/segment/chunk_build.hpp"
#include "vusk/segment/chunk_loader.hpp"

namespace vusk::segment {
namespace {

using testing::ChunkStore;
using testing::content_hash;

// A manifest Plex at TAI zero listing `refs` over `total` bytes.
std::string manifest_plex(const std::vector<ChunkRef>& refs, std::uint64_t total,
                          const std::string& location = "m") {
  const auto headers = build_manifest_headers_from_refs(refs, total, {}).value();
  return packet::create_plex("g", "a", location, kChunkTai, header_pairs(headers), "").value();
}

ChunkManifest manifest_of(std::vector<ChunkRef> refs, std::uint64_t total,
                          std::optional<std::string> full_hash = std::nullopt) {
  return ChunkManifest{std::move(refs), std::nullopt, std::move(full_hash), total};
}

std::string pattern_content(std::size_t size) {
  std::string content(size, '\0');
  for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>('a' + i % 26);
  return content;
}

// The caller's whole road with one byte over one chunk: chunk, store,
// write the top manifest with Content-Hash-Full, parse it back and load.
// (The largest chunk size itself is the builder's test.)
TEST(ChunkLoader, RoundTripOneByteOverOneChunk) {
  const std::uint64_t c = 4;
  const std::string content = pattern_content(c + 1);
  auto chunks = build_flat_chunk_packets("g", "a", "docs/big.iso", content, c);
  ASSERT_TRUE(chunks) << chunks.error().full();
  ChunkStore store;
  store.add_wrappers(*chunks);
  std::vector<ChunkRef> refs;
  for (const FlatChunkPacket& chunk : *chunks) refs.push_back(chunk.ref());
  const std::vector<HeaderField> extra = {{"Content-Hash-Full", content_hash(content)}};
  auto headers = build_flat_manifest_headers_from_refs(refs, content.size(), extra);
  ASSERT_TRUE(headers) << headers.error().full();
  auto top = packet::create_seal(testing::signing_key(), "g", "a", "docs/big.iso", testing::kTai,
                                 header_pairs(*headers), "");
  ASSERT_TRUE(top) << top.error().full();
  auto manifest = parse_chunk_manifest(packet::read_packet_view(*top).value());
  ASSERT_TRUE(manifest) << manifest.error().full();
  ASSERT_EQ(manifest->chunks.size(), 2u);
  EXPECT_EQ(manifest->chunks[1].start, c);
  EXPECT_EQ(manifest->chunks[1].end, c + 1);

  auto loaded = ChunkLoader{*manifest, true}.collect_all(store.fetch());
  ASSERT_TRUE(loaded) << loaded.error().full();
  EXPECT_TRUE(*loaded == content);
  EXPECT_EQ(store.fetched(), (std::vector<std::string>{refs[0].hash, refs[1].hash}));
}

struct LoaderFixture : ::testing::Test {
  void SetUp() override {
    chunks = build_flat_chunk_packets("g", "a", "f", content, 4).value();
    store.add_wrappers(chunks);
    for (const FlatChunkPacket& chunk : chunks) refs.push_back(chunk.ref());
  }

  const std::string content = pattern_content(30);
  std::vector<FlatChunkPacket> chunks;
  std::vector<ChunkRef> refs;
  ChunkStore store;
};

TEST_F(LoaderFixture, ContentHashFull) {
  // The Blob hash of the whole content (over its Data-Length line too) is
  // not what this header holds.
  const std::string blob_hash(
      packet::Packet::from_trusted(packet::create_blob(content).value()).pkt_hash());
  auto wrong = ChunkLoader{manifest_of(refs, 30, blob_hash), true}.collect_all(store.fetch());
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "Content-Hash-Full mismatch: expected " + blob_hash +
                                         ", got " + content_hash(content));
  for (const auto& [full_hash, verify] :
       {std::pair<std::optional<std::string>, bool>{blob_hash, false},
        {std::nullopt, true},
        {content_hash(content), true}}) {
    auto loaded = ChunkLoader{manifest_of(refs, 30, full_hash), verify}.collect_all(store.fetch());
    ASSERT_TRUE(loaded) << loaded.error().full();
    EXPECT_EQ(*loaded, content);
  }
}

// visit_all hands the chunks in order without assembling them, and the
// Content-Hash-Full verdict comes only after the sink has seen every byte;
// the sink's own failure ends the walk unchanged.
TEST_F(LoaderFixture, VisitAllHandsChunksThenJudgesTheWhole) {
  const ChunkFetch owning = store.fetch();
  const SharedChunkFetch shared = sharing(owning);
  struct Case {
    std::string name;
    std::optional<std::string> full_hash;
    std::size_t fail_at;  // the sink fails on this call (0: never)
    std::string error;
    std::size_t calls;
  };
  const std::string wrong = content_hash("other");
  const Case cases[] = {
      {"right_hash", content_hash(content), 0, "", 8},
      {"no_hash", std::nullopt, 0, "", 8},
      {"wrong_hash_after_all", wrong, 0,
       "Content-Hash-Full mismatch: expected " + wrong + ", got " + content_hash(content), 8},
      {"sink_refuses", content_hash(content), 3, "sink full", 3},
  };
  for (const Case& c : cases) {
    std::string seen;
    std::size_t calls = 0;
    const ChunkSink sink = [&](std::string_view bytes) -> Result<void> {
      if (++calls == c.fail_at) return fail("sink full");
      seen += bytes;
      return {};
    };
    auto visited = ChunkLoader{manifest_of(refs, 30, c.full_hash), true}.visit_all(shared, sink);
    EXPECT_EQ(calls, c.calls) << c.name;
    if (c.error.empty()) {
      ASSERT_TRUE(visited) << c.name << ": " << visited.error().full();
      EXPECT_EQ(seen, content) << c.name;
    } else {
      ASSERT_FALSE(visited) << c.name;
      EXPECT_EQ(visited.error().message(), c.error) << c.name;
    }
  }
  // The cap counts what was handed out.
  auto capped = ChunkLoader{manifest_of(refs, 30), false}.visit_all(
      shared, [](std::string_view) { return Result<void>(); }, 29);
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().message(), "chunked content exceeds load limit of 29 bytes");
}

TEST_F(LoaderFixture, ChunkOfTheWrongLength) {
  // Fetch failures pass through unchanged, and the load stops there.
  std::vector<ChunkRef> missing = refs;
  missing[2].hash = "B.missing";
  auto failed = ChunkLoader{manifest_of(missing, 30), false}.collect_all(store.fetch());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "not stored: B.missing");
  EXPECT_EQ(store.fetched().back(), "B.missing");

  store.set_blob(refs[1].hash, "abc");
  auto loaded = ChunkLoader{manifest_of(refs, 30), false}.collect_all(store.fetch());
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(), "chunk 1 has 3 bytes, expected 4");
}

// A range read fetches only the chunks (and nested manifests) it touches
// and hands out exactly the bytes asked for, clipped to the content.
TEST_F(LoaderFixture, ReadRange) {
  auto tree = build_nested_manifest_packets("g", "a", "f", "N", refs, 2, 2);
  ASSERT_TRUE(tree) << tree.error().full();
  for (const std::string& packet : tree->packets) store.add_manifest(packet);
  struct Case {
    const char* name;
    std::uint64_t offset, length;
    std::size_t blobs;  // chunks of 4 bytes fetched
  };
  const Case cases[] = {
      {"everything", 0, 30, 8},          {"nothing", 5, 0, 0},
      {"inside one chunk", 5, 2, 1},     {"exactly one chunk", 4, 4, 1},
      {"across a border", 3, 6, 3},      {"past the end, clipped", 27, 100, 2},
      {"at the end", 30, 1, 0},          {"far past the end", 1000, 1, 0},
      {"up to 2^64", 29, UINT64_MAX, 1},
  };
  for (const bool nested : {false, true}) {
    const ChunkLoader loader{manifest_of(nested ? tree->top_refs : refs, 30), true};
    for (const Case& c : cases) {
      const std::size_t before = store.fetched().size();
      std::string got;
      auto read = loader.read_range(store.fetch(), c.offset, c.length,
                                    [&](std::string_view bytes) -> Result<void> {
                                      got += bytes;
                                      return {};
                                    });
      ASSERT_TRUE(read) << c.name << ": " << read.error().full();
      const std::string expected =
          c.offset < content.size() ? content.substr(c.offset, c.length) : "";
      EXPECT_EQ(got, expected) << c.name;
      std::size_t blobs = 0;
      for (std::size_t i = before; i < store.fetched().size(); ++i) {
        blobs += store.fetched()[i].starts_with("B.");
      }
      EXPECT_EQ(blobs, c.blobs) << c.name << (nested ? ", nested" : "");
    }
  }
  // A failing sink ends the read; a failing chunk fails it.
  const ChunkLoader loader{manifest_of(refs, 30), false};
  std::size_t calls = 0;
  auto stopped = loader.read_range(store.fetch(), 0, 30, [&](std::string_view) -> Result<void> {
    ++calls;
    return fail("sink full");
  });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "sink full");
  EXPECT_EQ(calls, 1u);
  store.set_blob(refs[7].hash, "x");
  auto short_chunk = loader.read_range(store.fetch(), 28, 1, [](std::string_view) -> Result<void> {
    return {};
  });
  ASSERT_FALSE(short_chunk);
  EXPECT_EQ(short_chunk.error().message(), "chunk 7 has 1 bytes, expected 2");
}

// Loading whole content in memory stops at a cap, before passing it.
TEST_F(LoaderFixture, CollectAllCap) {
  const ChunkLoader loader{manifest_of(refs, 30), false};
  auto refused = loader.collect_all(store.fetch(), 29);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "chunked content exceeds load limit of 29 bytes");
  EXPECT_EQ(refused.error().code(), ErrorCode::TooLarge);
  EXPECT_EQ(store.fetched().size(), refs.size());
  auto fits = loader.collect_all(store.fetch(), 30);
  ASSERT_TRUE(fits) << fits.error().full();
  EXPECT_EQ(*fits, content);
}

// A total that no content will reach is never reserved up front.
TEST_F(LoaderFixture, AnnouncedTotalIsNotReserved) {
  const std::uint64_t huge = std::uint64_t{1} << 60;
  const std::vector<ChunkRef> one = {{refs[0].hash, 0, huge, ChunkKind::Blob}};
  auto loaded = ChunkLoader{manifest_of(one, huge), true}.collect_all(store.fetch());
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(), "chunk 0 has 4 bytes, expected 1152921504606846976");
}

// Sub-manifests of two links each, three levels deep, read back depth
// first in content order, each manifest before its own chunks.
TEST_F(LoaderFixture, NestedTree) {
  auto tree = build_nested_manifest_packets("g", "a", "f", "N", refs, 2, 2);
  ASSERT_TRUE(tree) << tree.error().full();
  ASSERT_EQ(tree->top_refs.size(), 2u);
  for (const std::string& packet : tree->packets) store.add_manifest(packet);
  auto loaded =
      ChunkLoader{manifest_of(tree->top_refs, 30, content_hash(content)), true}.collect_all(
          store.fetch());
  ASSERT_TRUE(loaded) << loaded.error().full();
  EXPECT_EQ(*loaded, content);

  std::vector<std::string> blob_order;
  std::size_t manifests_before_first_blob = 0;
  for (const std::string& hash : store.fetched()) {
    if (hash.starts_with("B.")) blob_order.push_back(hash);
    if (hash.starts_with("P.") && blob_order.empty()) ++manifests_before_first_blob;
  }
  std::vector<std::string> expected_order;
  for (const ChunkRef& ref : refs) expected_order.push_back(ref.hash);
  EXPECT_EQ(blob_order, expected_order);
  EXPECT_EQ(manifests_before_first_blob, 2u);  // 8 chunks, 2 links a manifest: 2 levels
  EXPECT_EQ(store.fetched().size(), refs.size() + tree->packets.size());

  auto one = fetch_chunk_data(store.fetch(), tree->top_refs[1], 0);
  ASSERT_TRUE(one) << one.error().full();
  EXPECT_EQ(*one, content.substr(tree->top_refs[1].start));
}

// A chain of nested manifests, each listing the next: the deepest is
// expanded at depth 7, refused at depth 8.
TEST_F(LoaderFixture, NestingDepthLimit) {
  const std::vector<ChunkRef> first = {refs[0]};
  std::vector<std::string> chain = {store.add_manifest(manifest_plex(first, 4, "m0"))};
  for (int level = 1; level <= 8; ++level) {
    const std::vector<ChunkRef> link = {{chain.back(), 0, 4, ChunkKind::NestedManifest}};
    chain.push_back(store.add_manifest(manifest_plex(link, 4, "m" + std::to_string(level))));
  }
  // The top lists chain[k]: chain[0], the last manifest, lies at depth k.
  const std::vector<ChunkRef> at_depth_7 = {{chain[7], 0, 4, ChunkKind::NestedManifest}};
  auto deep = ChunkLoader{manifest_of(at_depth_7, 4), false}.collect_all(store.fetch());
  ASSERT_TRUE(deep) << deep.error().full();
  EXPECT_EQ(*deep, content.substr(0, 4));

  const std::vector<ChunkRef> at_depth_8 = {{chain[8], 0, 4, ChunkKind::NestedManifest}};
  auto too_deep = ChunkLoader{manifest_of(at_depth_8, 4), false}.collect_all(store.fetch());
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().message(), "nested manifest depth exceeds limit of 8");
}

TEST_F(LoaderFixture, CallersNestingLimitAndSharedFetch) {
  const std::vector<ChunkRef> first = {refs[0]};
  std::vector<std::string> chain = {store.add_manifest(manifest_plex(first, 4, "m0"))};
  for (int level = 1; level <= 7; ++level) {
    const std::vector<ChunkRef> link = {{chain.back(), 0, 4, ChunkKind::NestedManifest}};
    chain.push_back(store.add_manifest(manifest_plex(link, 4, "m" + std::to_string(level))));
  }
  const ChunkFetch owning = store.fetch();
  const SharedChunkFetch shared = sharing(owning);
  const NestingLimit limit{7, "chunk nesting too deep"};
  const auto read = [&](std::size_t top) -> Result<std::string> {
    const std::vector<ChunkRef> link = {{chain[top], 0, 4, ChunkKind::NestedManifest}};
    std::string out;
    const ChunkSink sink = [&out](std::string_view bytes) -> Result<void> {
      out += bytes;
      return {};
    };
    const ChunkLoader loader{manifest_of(link, 4), false};
    VUSK_TRY(loader.read_range(shared, 1, 2, sink, limit));
    return out;
  };
  // Eight manifests along the chain (the top, chain[6] .. chain[0]) read.
  auto eight = read(6);
  ASSERT_TRUE(eight) << eight.error().full();
  EXPECT_EQ(*eight, content.substr(1, 2));
  // Nine fail with the caller's text, as a fault of the manifests.
  auto nine = read(7);
  ASSERT_FALSE(nine);
  EXPECT_EQ(nine.error().message(), "chunk nesting too deep");
  EXPECT_EQ(nine.error().code(), ErrorCode::Invalid);
}

TEST_F(LoaderFixture, NestedFaults) {
  // A sub-chunk of the wrong length is counted within its own manifest.
  const std::vector<ChunkRef> pair = {refs[0], refs[1]};
  const std::string sub = store.add_manifest(manifest_plex(pair, 8));
  store.set_blob(refs[1].hash, "xyz");
  const std::vector<ChunkRef> top = {{sub, 0, 8, ChunkKind::NestedManifest}};
  auto short_sub = ChunkLoader{manifest_of(top, 8), false}.collect_all(store.fetch());
  ASSERT_FALSE(short_sub);
  EXPECT_EQ(short_sub.error().message(), "sub-chunk 1 has 3 bytes, expected 4");

  // A sub-manifest covering more than its range is refused before any of
  // its chunks is fetched.
  const std::vector<ChunkRef> narrow = {{sub, 0, 5, ChunkKind::NestedManifest}};
  const std::size_t fetches = store.fetched().size();
  auto wide = ChunkLoader{manifest_of(narrow, 5), false}.collect_all(store.fetch());
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().message(), "chunk 0 has 8 bytes, expected 5");
  EXPECT_EQ(store.fetched().size(), fetches + 1);
  auto direct = fetch_chunk_data(store.fetch(), narrow[0], 0);
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().message(), "nested manifest " + sub + " describes 8 bytes, expected 5");

  // A "P." link whose bytes are not a packet fails in the packet reader.
  store.set_blob("P.data", "plain bytes");
  const std::vector<ChunkRef> not_packet = {{"P.data", 0, 11, ChunkKind::NestedManifest}};
  auto unread = ChunkLoader{manifest_of(not_packet, 11), false}.collect_all(store.fetch());
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error().message(), packet::read_packet_view("plain bytes").error().message());
}

}  // namespace
}  // namespace vusk::segment
