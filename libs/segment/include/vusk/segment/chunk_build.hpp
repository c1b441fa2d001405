#pragma once
// Building chunked content: the chunk packets, the headers of a flat
// manifest, and a tree of nested manifests when the chunks do not fit into
// one. Storing the packets and creating (and signing) the top-level
// manifest at the target coordinate are the caller's steps:
//
//   1. build_flat_chunk_packets; store each packet; one ChunkRef per chunk.
//   2. If the chunks fit (max_flat_chunk_count of the caller's other
//      headers), build_flat_manifest_headers_from_refs and create the
//      manifest Plex (or Seal) with empty data.
//   3. Else build_nested_manifest_packets (limits 511/511, the content's
//      Content-Hash-Full text as name), store its packets, and create the
//      manifest from its top refs.
//
// Deterministic: every packet here has TAI zero, so the same content,
// coordinate and limits always give the same packets. No state, no I/O.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vusk/common/result.hpp"
#include "vusk/segment/chunk_manifest.hpp"
#include "vusk/segment/header_field.hpp"

namespace vusk::segment {

// The TAI of every packet built here.
inline constexpr std::string_view kChunkTai = "0000000000:000000000";

// The most Chunk+Link headers a flat manifest holds besides
// Content-Total-Length and `other_headers` more: 511 - other_headers.
// Fails with "flat chunk manifest has no room for Chunk+Link headers"
// (code TooLarge).
Result<std::size_t> max_flat_chunk_count(std::size_t other_headers);

// Where a chunk's wrapper Plex lies: the manifest location's directory
// (before its last "/"), "/", ".chunk." and the Blob hash text; with no
// "/" in the location, ".chunk." and the hash alone.
std::string chunk_wrapper_location(std::string_view manifest_location, std::string_view blob_hash);

// Where sub-manifest `n` lies: as chunk_wrapper_location, with ".chunk.",
// `name`, "." and n in decimal.
std::string nested_manifest_location(std::string_view manifest_location, std::string_view name,
                                     std::uint64_t n);

// One chunk ready to store.
struct FlatChunkPacket {
  std::string blob_hash;  // "B." text of the Blob of the chunk's bytes
  std::string packet;     // the wrapper Plex in normal form, carrying that Blob
  std::uint64_t start = 0;
  std::uint64_t end = 0;

  ChunkRef ref() const { return {blob_hash, start, end, ChunkKind::Blob}; }
};

// One chunk at a time: the chunk of `bytes` that starts at `start` in the
// content, wrapped in a Plex at //group/app/chunk_wrapper_location at TAI
// zero. A caller reading large content builds its chunks one by one and
// holds one chunk's bytes. Fails with "chunk_size exceeds 32 MiB blob
// limit" (for more bytes than a Blob holds) or the packet builder's
// failure.
Result<FlatChunkPacket> build_flat_chunk_packet(std::string_view group, std::string_view app,
                                                std::string_view manifest_location,
                                                std::string_view bytes, std::uint64_t start);

// Cuts `content` into chunks of `chunk_size` bytes (the last holds the
// rest), each built as build_flat_chunk_packet does. Empty content gives no
// chunks. Fails with "chunk_size must be > 0", "chunk_size exceeds 32 MiB
// blob limit" or the packet builder's failure.
Result<std::vector<FlatChunkPacket>> build_flat_chunk_packets(std::string_view group,
                                                              std::string_view app,
                                                              std::string_view manifest_location,
                                                              std::string_view content,
                                                              std::uint64_t chunk_size);

// The extra headers of a manifest: `extra` in order, Content-Total-Length,
// then one Chunk+Link per ref in order. Refs and total are not compared.
// Fails with "chunk manifest requires at least one chunk".
Result<std::vector<HeaderField>> build_manifest_headers_from_refs(
    std::span<const ChunkRef> refs, std::uint64_t total_length, std::span<const HeaderField> extra);

// The same for a flat manifest, checking first that every ref is a Blob
// chunk ("flat chunk manifest requires blob chunk refs"), that `extra`
// leaves room ("flat chunk manifest has no room for Chunk+Link headers")
// and that the refs fit ("file too large for flat chunk manifest"); the
// last two carry code TooLarge.
Result<std::vector<HeaderField>> build_flat_manifest_headers_from_refs(
    std::span<const ChunkRef> refs, std::uint64_t total_length, std::span<const HeaderField> extra);

// The same over chunk packets as build_flat_chunk_packets gives them: one
// Blob ref per packet, in order, then the checks and headers above.
Result<std::vector<HeaderField>> build_flat_manifest_headers(
    std::span<const FlatChunkPacket> chunks, std::uint64_t total_length,
    std::span<const HeaderField> extra);

// The "B." hash text of the Blob that would hold `content`: BLAKE3 over
// "Data-Length: <n>", two LF and the bytes, computed without building it.
std::string content_blob_hash(std::string_view content);

struct NestedChunkManifestBuild {
  // Sub-manifest Plexes in normal form, in creation order: the lowest
  // level first.
  std::vector<std::string> packets;
  // What the top-level manifest lists, in content order.
  std::vector<ChunkRef> top_refs;
};

// Groups `refs` into sub-manifests of at most `max_submanifest_refs` links,
// level by level, until at most `max_top_refs` remain. Sub-manifest n lies
// at nested_manifest_location(manifest_location, name, n), n counting over
// the whole tree; its links count from 0 and it carries no
// Content-Hash-Full. Refs that already fit give no packets. Fails with
// "max_top_refs must be > 0", "max_submanifest_refs must be >= 2", "nested
// chunk manifest requires at least one chunk" or the packet builder's
// failure.
Result<NestedChunkManifestBuild> build_nested_manifest_packets(
    std::string_view group, std::string_view app, std::string_view manifest_location,
    std::string_view name, std::span<const ChunkRef> refs, std::size_t max_top_refs,
    std::size_t max_submanifest_refs);

}  // namespace vusk::segment
