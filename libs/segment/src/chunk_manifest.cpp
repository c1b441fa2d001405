/*
 * Reads chunk manifests from packet headers and writes their Chunk+Link lines.
 * parse_chunk_manifest collects every link, in order, through parse_chunk_link. It then requires
 * Data-Length to be 0 when present, a Content-Total-Length, and ranges that validate_ranges finds
 * contiguous from 0 to that total. build_chunk_links writes links in the same "start..end hash"
 * form the parser reads.
 */
#include "vusk/segment/chunk_manifest.hpp"

#include <fmt/format.h>

#include "vusk/common/decimal.hpp"
#include "vusk/common/fail.hpp"
#include "vusk/packet/normal_form.hpp"

namespace vusk::segment {
namespace {

using packet::kLengthName;

Result<std::uint64_t> parse_number(std::string_view text, const char* context) {
  return parse_decimal<std::uint64_t>(text).context(context);
}

}  // namespace

Result<ChunkManifest> parse_chunk_manifest(std::span<const packet::HeaderPair> headers) {
  ChunkManifest manifest;
  std::optional<std::uint64_t> data_length;
  std::optional<std::uint64_t> total_length;
  // Headers not named below are skipped; a repeated Data-Length, Content-Type, Content-Hash-Full
  // or Content-Total-Length keeps its last value.
  for (const packet::HeaderPair& header : headers) {
    if (header.name == kChunkLinkHeader) {
      // Split at the last space: "0..4096 B.abc" gives range "0..4096" and hash "B.abc".
      const std::size_t blank = header.value.rfind(' ');
      if (blank == std::string_view::npos) {
        return fail("Chunk+Link value must contain a space between range and hash");
      }
      VUSK_ASSIGN_OR_RETURN(ChunkRef chunk,
                            parse_chunk_link(header.value.substr(0, blank),
                                             header.value.substr(blank + 1)));
      manifest.chunks.push_back(std::move(chunk));
    } else if (header.name == kLengthName) {
      VUSK_ASSIGN_OR_RETURN(data_length, parse_number(header.value, "invalid Data-Length"));
    } else if (header.name == kContentTypeHeader) {
      manifest.content_type = std::string(header.value);
    } else if (header.name == kContentHashFullHeader) {
      manifest.content_hash_full = std::string(header.value);
    } else if (header.name == kContentTotalLengthHeader) {
      VUSK_ASSIGN_OR_RETURN(total_length,
                            parse_number(header.value, "invalid Content-Total-Length"));
    }
  }
  // A missing Data-Length passes; only a present nonzero one fails.
  if (data_length && *data_length != 0) {
    return fail("chunk manifest must have Data-Length: 0, got {}", *data_length);
  }
  if (manifest.chunks.empty()) return fail("no Chunk+Link headers found");
  if (!total_length) return fail("missing Content-Total-Length header");
  manifest.total_length = *total_length;
  VUSK_TRY(validate_ranges(manifest.chunks, manifest.total_length));
  return manifest;
}

// Only a quick test: any Chunk+Link header plus a Data-Length whose text is exactly "0". Nothing
// is parsed or checked, so parse_chunk_manifest can still refuse what this accepts.
bool is_chunk_manifest(std::span<const packet::HeaderPair> headers) {
  bool has_link = false;
  bool empty_data = false;
  for (const packet::HeaderPair& header : headers) {
    if (header.name == kChunkLinkHeader) has_link = true;
    if (header.name == kLengthName && header.value == "0") empty_data = true;
  }
  return has_link && empty_data;
}

Result<ChunkManifest> parse_chunk_manifest(const packet::Packet& manifest) {
  std::vector<packet::HeaderPair> pairs;
  packet::Headers walk(manifest.header_bytes());
  while (auto pair = walk.next()) pairs.push_back(*pair);
  return parse_chunk_manifest(pairs);
}

Result<ChunkRef> parse_chunk_link(std::string_view range, std::string_view hash) {
  // Split at the first "..": "16..32" gives start 16 and end 32; an empty range such as "5..5"
  // fails.
  const std::size_t dots = range.find("..");
  if (dots == std::string_view::npos) return fail("chunk range must contain '..'");
  VUSK_ASSIGN_OR_RETURN(const std::uint64_t start,
                        parse_number(range.substr(0, dots), "invalid start offset"));
  VUSK_ASSIGN_OR_RETURN(const std::uint64_t end,
                        parse_number(range.substr(dots + 2), "invalid end offset"));
  if (end <= start) return fail("chunk end ({}) must be greater than start ({})", end, start);
  ChunkKind kind;
  // The kind comes only from the hash prefix: "B." is a Blob and "P." a nested manifest.
  if (hash.starts_with("B.")) {
    kind = ChunkKind::Blob;
  } else if (hash.starts_with("P.")) {
    kind = ChunkKind::NestedManifest;
  } else {
    return fail("chunk hash must start with B. or P., got: {}", hash);
  }
  return ChunkRef{std::string(hash), start, end, kind};
}

Result<void> validate_ranges(std::span<const ChunkRef> chunks, std::uint64_t total) {
  if (chunks.empty()) return fail("no chunks to validate");
  if (chunks.front().start != 0) {
    return fail("first chunk must start at 0, starts at {}", chunks.front().start);
  }
  // Each chunk must begin exactly where the one before ends. Example: 0..4 then 4..9 with total 9
  // passes; 0..4 then 5..9 is a gap; 0..4 then 3..9 is an overlap.
  for (std::size_t i = 1; i < chunks.size(); ++i) {
    const std::uint64_t previous_end = chunks[i - 1].end;
    const std::uint64_t start = chunks[i].start;
    if (start > previous_end) {
      return fail("gap between chunk {} and {}: {} != {}", i - 1, i, previous_end, start);
    }
    if (start < previous_end) {
      return fail("chunk {} overlaps with chunk {}: {} < {}", i, i - 1, start, previous_end);
    }
  }
  if (chunks.back().end != total) {
    return fail("last chunk ends at {} but total_length is {}", chunks.back().end, total);
  }
  return {};
}

std::vector<HeaderField> build_chunk_links(std::span<const ChunkRef> chunks) {
  std::vector<HeaderField> links;
  links.reserve(chunks.size());
  for (const ChunkRef& chunk : chunks) {
    links.push_back({std::string(kChunkLinkHeader),
                     fmt::format("{}..{} {}", chunk.start, chunk.end, chunk.hash)});
  }
  return links;
}

}  // namespace vusk::segment
