#pragma once
// Chunk manifests: how content too large for one Blob is described. A
// manifest is a Plex (or a Seal around one) with empty data and these
// extra headers:
//
//   Chunk+Link: <start>..<end> <hash>    one per chunk, in range order
//   Content-Hash-Full: B.<hash>.H3       optional: BLAKE3 of the content bytes alone
//   Content-Total-Length: <n>            required
//   Content-Type: <text>                 optional
//
// Ranges are half-open and cover the content from 0 to the total without
// gap or overlap. A "B." hash names a Blob holding the chunk's bytes; a
// "P." hash names a nested manifest of this same format describing them,
// whose own ranges count from 0.
//
// Pure functions: no state, no I/O.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vusk/common/result.hpp"
#include "vusk/packet/headers.hpp"
#include "vusk/packet/packet.hpp"
#include "vusk/segment/header_field.hpp"

namespace vusk::segment {

inline constexpr std::string_view kChunkLinkHeader = "Chunk+Link";
inline constexpr std::string_view kContentHashFullHeader = "Content-Hash-Full";
inline constexpr std::string_view kContentTotalLengthHeader = "Content-Total-Length";
inline constexpr std::string_view kContentTypeHeader = "Content-Type";

enum class ChunkKind {
  Blob,            // "B.": the chunk's bytes are this Blob's data
  NestedManifest,  // "P.": a manifest of this format describing the chunk
};

// One chunk of a manifest: bytes [start, end) of the content it describes.
struct ChunkRef {
  std::string hash;  // typed hash text, as written after the range
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  ChunkKind kind = ChunkKind::Blob;

  std::uint64_t length() const { return end - start; }

  bool operator==(const ChunkRef&) const = default;
};

struct ChunkManifest {
  std::vector<ChunkRef> chunks;  // in header order
  std::optional<std::string> content_type;
  std::optional<std::string> content_hash_full;  // not verified here
  std::uint64_t total_length = 0;

  bool operator==(const ChunkManifest&) const = default;
};

// Reads a manifest from every header pair of its packet, in packet order,
// Data-Length included. Only the names above and Data-Length are looked
// at (exactly, case-sensitive); the others are skipped. A later
// Content-Type, Content-Hash-Full, Content-Total-Length or Data-Length
// replaces an earlier one. Fails with, at the header that fails:
//   "Chunk+Link value must contain a space between range and hash"
//   a parse_chunk_link failure
//   "invalid Data-Length", "invalid Content-Total-Length" (the number's
//       fault beneath)
// and then, after all pairs, in this order:
//   "chunk manifest must have Data-Length: 0, got {}"
//   "no Chunk+Link headers found"
//   "missing Content-Total-Length header"
//   a validate_ranges failure.
Result<ChunkManifest> parse_chunk_manifest(std::span<const packet::HeaderPair> headers);

// parse_chunk_manifest over every header line of a packet.
Result<ChunkManifest> parse_chunk_manifest(const packet::Packet& manifest);

// True when `headers` (a packet's extra headers followed by its
// Data-Length pair) hold at least one Chunk+Link and a Data-Length whose
// value is exactly "0". Nothing else is looked at.
bool is_chunk_manifest(std::span<const packet::HeaderPair> headers);

// One Chunk+Link value, already split at its last blank into the range
// "<start>..<end>" (split at the first "..") and the hash. Fails with
// "chunk range must contain '..'", "invalid start offset", "invalid end
// offset" (the number's fault beneath), "chunk end ({}) must be greater
// than start ({})" or "chunk hash must start with B. or P., got: {}".
Result<ChunkRef> parse_chunk_link(std::string_view range, std::string_view hash);

// Checks that `chunks`, in order, cover [0, total) without gap or overlap.
// Fails with "no chunks to validate", "first chunk must start at 0, starts
// at {}", "gap between chunk {} and {}: {} != {}", "chunk {} overlaps with
// chunk {}: {} < {}" or "last chunk ends at {} but total_length is {}".
Result<void> validate_ranges(std::span<const ChunkRef> chunks, std::uint64_t total);

// One ("Chunk+Link", "<start>..<end> <hash>") per chunk, in order.
std::vector<HeaderField> build_chunk_links(std::span<const ChunkRef> chunks);

}  // namespace vusk::segment
