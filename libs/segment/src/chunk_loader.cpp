#include "vusk/segment/chunk_loader.hpp"

#include <algorithm>
#include <limits>

#include "vusk/common/fail.hpp"
#include "vusk/packet/limits.hpp"
#include "vusk/packet/read.hpp"
#include "vusk/vsb3/blake3.hpp"
#include "vusk/vsb3/typed_text.hpp"

namespace vusk::segment {
namespace {

// Room reserved up front: an announced total is a claim, not bytes.
constexpr std::uint64_t kMaxReserve = packet::kMaxData;

void reserve_for(std::string& out, std::uint64_t total) {
  out.reserve(out.size() + static_cast<std::size_t>(std::min(total, kMaxReserve)));
}

// How a length mismatch of one chunk is reported at its level.
struct ChunkLabel {
  std::string_view word;  // "chunk" at the top, "sub-chunk" below
  std::size_t index;
};

// The part of a manifest's content being read, in its own offsets. A whole
// read takes every chunk as listed; a range read skips the chunks it does
// not touch and cuts the ones at its ends.
struct Span {
  std::uint64_t begin = 0;
  std::uint64_t end = std::numeric_limits<std::uint64_t>::max();
  bool whole = true;

  bool touches(const ChunkRef& chunk) const {
    return whole || (chunk.start < end && chunk.end > begin);
  }
  // The part of `chunk` inside this span, in the chunk's own offsets.
  Span within(const ChunkRef& chunk) const {
    if (whole) return {};
    return {std::max(begin, chunk.start) - chunk.start, std::min(end, chunk.end) - chunk.start,
            false};
  }
};

Result<packet::Packet> fetch_manifest_packet(const ChunkFetch& fetch, const ChunkRef& chunk,
                                             std::size_t depth, std::string& bytes) {
  VUSK_ASSIGN_OR_RETURN(bytes, fetch(chunk.hash));
  if (depth >= kMaxManifestDepth) {
    return fail("nested manifest depth exceeds limit of {}", kMaxManifestDepth);
  }
  return packet::read_packet_view(bytes);
}

Result<void> emit_chunk(const ChunkFetch& fetch, const ChunkRef& chunk, std::size_t depth,
                        ChunkLabel label, Span span, const ChunkSink& sink);

// Hands the part `span` of a parsed manifest at `depth` to `sink`.
Result<void> emit_manifest(const ChunkFetch& fetch, const ChunkManifest& manifest,
                           std::size_t depth, Span span, const ChunkSink& sink) {
  for (std::size_t j = 0; j < manifest.chunks.size(); ++j) {
    const ChunkRef& chunk = manifest.chunks[j];
    if (!span.touches(chunk)) continue;
    VUSK_TRY(emit_chunk(fetch, chunk, depth, {"sub-chunk", j}, span.within(chunk), sink));
  }
  return {};
}

// Hands the part `span` of one chunk to `sink`, after checking that its
// bytes are as many as its range says.
Result<void> emit_chunk(const ChunkFetch& fetch, const ChunkRef& chunk, std::size_t depth,
                        ChunkLabel label, Span span, const ChunkSink& sink) {
  const std::uint64_t expected = chunk.length();
  if (chunk.kind == ChunkKind::Blob) {
    VUSK_ASSIGN_OR_RETURN(const std::string bytes, fetch(chunk.hash));
    if (bytes.size() != expected) {
      return fail("{} {} has {} bytes, expected {}", label.word, label.index, bytes.size(),
                  expected);
    }
    if (span.whole) return sink(bytes);
    return sink(std::string_view(bytes).substr(static_cast<std::size_t>(span.begin),
                                               static_cast<std::size_t>(span.end - span.begin)));
  }
  std::string bytes;
  VUSK_ASSIGN_OR_RETURN(const packet::Packet packet,
                        fetch_manifest_packet(fetch, chunk, depth, bytes));
  VUSK_ASSIGN_OR_RETURN(const ChunkManifest manifest, parse_chunk_manifest(packet));
  // Its ranges cover exactly its total, so expanding it could only end in
  // this same mismatch; say so before fetching anything it lists.
  if (manifest.total_length != expected) {
    return fail("{} {} has {} bytes, expected {}", label.word, label.index,
                manifest.total_length, expected);
  }
  return emit_manifest(fetch, manifest, depth + 1, span, sink);
}

// A sink appending to `out` up to `max_total` bytes in all.
ChunkSink collect_into(std::string& out, std::uint64_t max_total) {
  return [&out, max_total](std::string_view bytes) -> Result<void> {
    if (bytes.size() > max_total || out.size() > max_total - bytes.size()) {
      return fail(ErrorCode::TooLarge, "chunked content exceeds load limit of {} bytes", max_total);
    }
    out += bytes;
    return {};
  };
}

}  // namespace

Result<std::string> ChunkLoader::collect_all(const ChunkFetch& fetch,
                                             std::uint64_t max_total) const {
  std::string content;
  reserve_for(content, std::min(manifest.total_length, max_total));
  const ChunkSink sink = collect_into(content, max_total);
  for (std::size_t i = 0; i < manifest.chunks.size(); ++i) {
    VUSK_TRY(emit_chunk(fetch, manifest.chunks[i], 0, {"chunk", i}, Span{}, sink));
  }
  if (verify_full_hash && manifest.content_hash_full) {
    const std::string computed = vsb3::t_b64a_h3_encode('B', vsb3::blake3_hash(content));
    if (computed != *manifest.content_hash_full) {
      return fail("Content-Hash-Full mismatch: expected {}, got {}", *manifest.content_hash_full,
                  computed);
    }
  }
  return content;
}

Result<void> ChunkLoader::read_range(const ChunkFetch& fetch, std::uint64_t offset,
                                     std::uint64_t length, const ChunkSink& sink) const {
  const std::uint64_t total = manifest.total_length;
  if (offset >= total || length == 0) return {};
  const Span span{offset, offset + std::min(length, total - offset), false};
  for (std::size_t i = 0; i < manifest.chunks.size(); ++i) {
    const ChunkRef& chunk = manifest.chunks[i];
    if (!span.touches(chunk)) continue;
    VUSK_TRY(emit_chunk(fetch, chunk, 0, {"chunk", i}, span.within(chunk), sink));
  }
  return {};
}

Result<std::string> fetch_chunk_data(const ChunkFetch& fetch, const ChunkRef& chunk,
                                     std::size_t depth) {
  if (chunk.kind == ChunkKind::Blob) return fetch(chunk.hash);
  std::string bytes;
  VUSK_ASSIGN_OR_RETURN(const packet::Packet packet,
                        fetch_manifest_packet(fetch, chunk, depth, bytes));
  VUSK_ASSIGN_OR_RETURN(const ChunkManifest manifest, parse_chunk_manifest(packet));
  if (manifest.total_length != chunk.length()) {
    return fail("nested manifest {} describes {} bytes, expected {}", chunk.hash,
                manifest.total_length, chunk.length());
  }
  std::string content;
  reserve_for(content, manifest.total_length);
  VUSK_TRY(emit_manifest(fetch, manifest, depth + 1, Span{},
                         collect_into(content, std::numeric_limits<std::uint64_t>::max())));
  return content;
}

}  // namespace vusk::segment
