/*
 * Turns content into chunk packets and the headers of the manifests that list them.
 * build_flat_chunk_packets cuts content into Blob-carrying Plex packets, one per chunk_size piece,
 * each stored at a location made from the manifest's location and the piece's hash. Their refs
 * feed build_flat_manifest_headers, which checks that they fit in one manifest. When they do not,
 * build_nested_manifest_packets folds the refs into layers of sub-manifest packets until few
 * enough remain for the top. Offsets in every manifest are relative to that manifest's own content
 * and start at 0, as parse_chunk_manifest requires.
 */
#include "vusk/segment/chunk_build.hpp"

#include <algorithm>

#include "vusk/common/fail.hpp"
#include "vusk/packet/build.hpp"
#include "vusk/packet/hash.hpp"
#include "vusk/packet/normal_form.hpp"
#include "vusk/packet/limits.hpp"
#include "vusk/vsb3/blake3.hpp"
#include "vusk/vsb3/typed_text.hpp"

namespace vusk::segment {
namespace {

// A Plex holds at most 512 extra headers; Content-Total-Length takes one.
constexpr std::size_t kManifestLinkSlots = packet::kMaxExtraHeaders - 1;

constexpr std::string_view kChunkPrefix = ".chunk.";

// The manifest location's directory followed by "/", or nothing.
std::string_view directory_prefix(std::string_view location) {
  const std::size_t slash = location.rfind('/');
  // Keeps the slash: "docs/report" gives "docs/", and a location with no slash gives an empty
  // prefix, so chunk locations sit beside the manifest.
  return slash == std::string_view::npos ? std::string_view() : location.substr(0, slash + 1);
}

// The hash text of a packet's outermost mark line (after the mark, ":"
// and a blank).
std::string outer_hash(std::string_view packet_bytes) {
  return std::string(packet::Packet::from_trusted_view(packet_bytes).pkt_hash());
}

}  // namespace

// Gives the room left for links once other_headers are placed, and fails when none is left, so a
// flat manifest always has room for at least one link.
Result<std::size_t> max_flat_chunk_count(std::size_t other_headers) {
  if (other_headers >= kManifestLinkSlots) {
    return fail(ErrorCode::TooLarge, "flat chunk manifest has no room for Chunk+Link headers");
  }
  return kManifestLinkSlots - other_headers;
}

// Example: manifest "docs/report" and hash H give "docs/.chunk.H"; equal bytes under the same
// directory get the same location.
std::string chunk_wrapper_location(std::string_view manifest_location,
                                   std::string_view blob_hash) {
  std::string out(directory_prefix(manifest_location));
  out += kChunkPrefix;
  out += blob_hash;
  return out;
}

// Example: "docs/report", name "r" and n 3 give "docs/.chunk.r.3"; n tells apart the sub-manifests
// of one build.
std::string nested_manifest_location(std::string_view manifest_location, std::string_view name,
                                     std::uint64_t n) {
  std::string out(directory_prefix(manifest_location));
  out += kChunkPrefix;
  out += name;
  out += '.';
  out += std::to_string(n);
  return out;
}

Result<FlatChunkPacket> build_flat_chunk_packet(std::string_view group, std::string_view app,
                                                std::string_view manifest_location,
                                                std::string_view bytes, std::uint64_t start) {
  if (bytes.size() > packet::kMaxData) {
    return fail(ErrorCode::TooLarge, "chunk_size exceeds 32 MiB blob limit");
  }
  // The Blob's hash without copying the bytes into a Blob that is not kept.
  std::string blob_hash = packet::blob_hash_text(bytes);
  VUSK_ASSIGN_OR_RETURN(std::string plex,
                        packet::create_plex(group, app,
                                            chunk_wrapper_location(manifest_location, blob_hash),
                                            kChunkTai, {}, bytes));
  return FlatChunkPacket{std::move(blob_hash), std::move(plex), start, start + bytes.size()};
}

Result<std::vector<FlatChunkPacket>> build_flat_chunk_packets(std::string_view group,
                                                              std::string_view app,
                                                              std::string_view manifest_location,
                                                              std::string_view content,
                                                              std::uint64_t chunk_size) {
  // A zero size would never advance the loop below, so it is refused first.
  if (chunk_size == 0) return fail("chunk_size must be > 0");
  if (chunk_size > packet::kMaxData) {
    return fail(ErrorCode::TooLarge, "chunk_size exceeds 32 MiB blob limit");
  }
  std::vector<FlatChunkPacket> chunks;
  // Example: 10 bytes with chunk_size 4 give pieces 0..4, 4..8 and 8..10, since substr shortens
  // the last one; empty content gives no chunks and no failure.
  for (std::uint64_t start = 0; start < content.size(); start += chunk_size) {
    VUSK_ASSIGN_OR_RETURN(FlatChunkPacket chunk,
                          build_flat_chunk_packet(group, app, manifest_location,
                                                  content.substr(start, chunk_size), start));
    chunks.push_back(std::move(chunk));
  }
  return chunks;
}

Result<std::vector<HeaderField>> build_manifest_headers_from_refs(
    std::span<const ChunkRef> refs, std::uint64_t total_length,
    std::span<const HeaderField> extra) {
  if (refs.empty()) return fail("chunk manifest requires at least one chunk");
  // Header order: the caller's extra headers first, then Content-Total-Length, then one Chunk+Link
  // per ref in ref order.
  std::vector<HeaderField> headers(extra.begin(), extra.end());
  headers.reserve(extra.size() + 1 + refs.size());
  headers.push_back({std::string(kContentTotalLengthHeader), std::to_string(total_length)});
  for (HeaderField& link : build_chunk_links(refs)) headers.push_back(std::move(link));
  return headers;
}

Result<std::vector<HeaderField>> build_flat_manifest_headers_from_refs(
    std::span<const ChunkRef> refs, std::uint64_t total_length,
    std::span<const HeaderField> extra) {
  const bool all_blobs = std::all_of(refs.begin(), refs.end(), [](const ChunkRef& ref) {
    return ref.kind == ChunkKind::Blob;
  });
  if (!all_blobs) return fail("flat chunk manifest requires blob chunk refs");
  // Counts the caller's extra headers against the slot limit, so refs and extra headers together
  // never exceed it.
  VUSK_ASSIGN_OR_RETURN(const std::size_t room, max_flat_chunk_count(extra.size()));
  if (refs.size() > room) {
    return fail(ErrorCode::TooLarge, "file too large for flat chunk manifest");
  }
  return build_manifest_headers_from_refs(refs, total_length, extra);
}

Result<std::vector<HeaderField>> build_flat_manifest_headers(
    std::span<const FlatChunkPacket> chunks, std::uint64_t total_length,
    std::span<const HeaderField> extra) {
  std::vector<ChunkRef> refs;
  refs.reserve(chunks.size());
  for (const FlatChunkPacket& chunk : chunks) refs.push_back(chunk.ref());
  return build_flat_manifest_headers_from_refs(refs, total_length, extra);
}

std::string content_blob_hash(std::string_view content) {
  // Hashes a Data-Length line for the content's size, the blank line, then the content, streamed
  // through the hasher so their concatenation is never assembled.
  const std::string head = "Data-Length: " + std::to_string(content.size()) + "\n\n";
  auto hasher = vsb3::Blake3Hasher::plain();
  hasher.update(head).update(content);
  return vsb3::t_b64a_h3_encode('B', hasher.finalize());
}

Result<NestedChunkManifestBuild> build_nested_manifest_packets(
    std::string_view group, std::string_view app, std::string_view manifest_location,
    std::string_view name, std::span<const ChunkRef> refs, std::size_t max_top_refs,
    std::size_t max_submanifest_refs) {
  if (max_top_refs == 0) return fail("max_top_refs must be > 0");
  // A group size of 1 would leave each level as long as the one before, so the loop below would
  // never end; a size of 2 at least halves each level.
  if (max_submanifest_refs < 2) return fail("max_submanifest_refs must be >= 2");
  if (refs.empty()) return fail("nested chunk manifest requires at least one chunk");

  NestedChunkManifestBuild build;
  std::vector<ChunkRef> level(refs.begin(), refs.end());
  std::uint64_t n = 0;
  // Each pass groups the current level into runs of max_submanifest_refs, writes one manifest
  // packet per run, and replaces the level with refs to those packets. Example: 20 refs,
  // max_top_refs 2, group size 4: 20 become 5, then 5 become 2 (runs of 4 and 1), giving 7 packets
  // numbered 0 to 6.
  while (level.size() > max_top_refs) {
    std::vector<ChunkRef> next;
    next.reserve(level.size() / max_submanifest_refs + 1);
    for (std::size_t first = 0; first < level.size(); first += max_submanifest_refs) {
      const std::size_t count = std::min(max_submanifest_refs, level.size() - first);
      const std::uint64_t base = level[first].start;
      const std::uint64_t end = level[first + count - 1].end;
      std::vector<ChunkRef> group_refs(level.begin() + first, level.begin() + first + count);
      for (ChunkRef& ref : group_refs) {
        // Rebased so each sub-manifest's ranges start at 0 and end at its own total, the form
        // validate_ranges accepts; the parent's ref keeps base..end.
        ref.start -= base;
        ref.end -= base;
      }
      VUSK_ASSIGN_OR_RETURN(const std::vector<HeaderField> headers,
                            build_manifest_headers_from_refs(group_refs, end - base, {}));
      VUSK_ASSIGN_OR_RETURN(
          std::string plex,
          packet::create_plex(group, app, nested_manifest_location(manifest_location, name, n),
                              kChunkTai, header_pairs(headers), {}));
      next.push_back({outer_hash(plex), base, end, ChunkKind::NestedManifest});
      // Packets are appended as they are built, so those of a lower level come before the
      // manifests that list them.
      build.packets.push_back(std::move(plex));
      ++n;
    }
    level = std::move(next);
  }
  build.top_refs = std::move(level);
  return build;
}

}  // namespace vusk::segment
