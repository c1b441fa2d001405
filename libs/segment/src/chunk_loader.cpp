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

// What one walk over a manifest tree shares: where chunks come from and
// how deep nested manifests may lie.
struct Walk {
  const SharedChunkFetch& fetch;
  std::size_t depth_limit;
  std::string_view too_deep;
};

Result<ChunkManifest> fetch_manifest(const Walk& walk, const ChunkRef& chunk, std::size_t depth) {
  VUSK_ASSIGN_OR_RETURN(const ChunkBytes fetched, walk.fetch(chunk.hash));
  if (depth >= walk.depth_limit) {
    if (!walk.too_deep.empty()) return fail(ErrorCode::Invalid, "{}", walk.too_deep);
    return fail(ErrorCode::Invalid, "nested manifest depth exceeds limit of {}", walk.depth_limit);
  }
  auto packet = packet::read_packet_view(fetched.bytes);
  if (!packet) return Unexpected(std::move(packet.error()).set_code(ErrorCode::Invalid));
  auto manifest = parse_chunk_manifest(*packet);
  if (!manifest) return Unexpected(std::move(manifest.error()).set_code(ErrorCode::Invalid));
  return manifest;
}

Result<void> emit_chunk(const Walk& walk, const ChunkRef& chunk, std::size_t depth,
                        ChunkLabel label, Span span, const ChunkSink& sink);

// Hands the part `span` of a parsed manifest at `depth` to `sink`.
Result<void> emit_manifest(const Walk& walk, const ChunkManifest& manifest, std::size_t depth,
                           Span span, const ChunkSink& sink) {
  for (std::size_t j = 0; j < manifest.chunks.size(); ++j) {
    const ChunkRef& chunk = manifest.chunks[j];
    if (!span.touches(chunk)) continue;
    VUSK_TRY(emit_chunk(walk, chunk, depth, {"sub-chunk", j}, span.within(chunk), sink));
  }
  return {};
}

// Hands the part `span` of one chunk to `sink`, after checking that its
// bytes are as many as its range says.
Result<void> emit_chunk(const Walk& walk, const ChunkRef& chunk, std::size_t depth,
                        ChunkLabel label, Span span, const ChunkSink& sink) {
  const std::uint64_t expected = chunk.length();
  if (chunk.kind == ChunkKind::Blob) {
    VUSK_ASSIGN_OR_RETURN(const ChunkBytes fetched, walk.fetch(chunk.hash));
    const std::string_view bytes = fetched.bytes;
    if (bytes.size() != expected) {
      return fail("{} {} has {} bytes, expected {}", label.word, label.index, bytes.size(),
                  expected);
    }
    if (span.whole) return sink(bytes);
    return sink(bytes.substr(static_cast<std::size_t>(span.begin),
                             static_cast<std::size_t>(span.end - span.begin)));
  }
  VUSK_ASSIGN_OR_RETURN(const ChunkManifest manifest, fetch_manifest(walk, chunk, depth));
  // Its ranges cover exactly its total, so expanding it could only end in
  // this same mismatch; say so before fetching anything it lists.
  if (manifest.total_length != expected) {
    return fail("{} {} has {} bytes, expected {}", label.word, label.index,
                manifest.total_length, expected);
  }
  return emit_manifest(walk, manifest, depth + 1, span, sink);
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

SharedChunkFetch sharing(const ChunkFetch& fetch) {
  return [&fetch](std::string_view hash) -> Result<ChunkBytes> {
    VUSK_ASSIGN_OR_RETURN(std::string bytes, fetch(hash));
    auto owner = std::make_shared<const std::string>(std::move(bytes));
    const std::string_view view(*owner);
    return ChunkBytes{std::move(owner), view};
  };
}

Result<std::string> ChunkLoader::collect_all(const ChunkFetch& fetch,
                                             std::uint64_t max_total) const {
  std::string content;
  reserve_for(content, std::min(manifest.total_length, max_total));
  VUSK_TRY(visit_all(sharing(fetch), [&content](std::string_view bytes) -> Result<void> {
    content += bytes;
    return {};
  }, max_total));
  return content;
}

Result<void> ChunkLoader::visit_all(const SharedChunkFetch& fetch, const ChunkSink& sink,
                                    std::uint64_t max_total) const {
  const bool check_hash = verify_full_hash && manifest.content_hash_full;
  vsb3::Blake3Hasher hasher = vsb3::Blake3Hasher::plain();
  std::uint64_t taken = 0;
  // The bound first, then the hash as the bytes pass, then the caller.
  const ChunkSink counted = [&](std::string_view bytes) -> Result<void> {
    if (bytes.size() > max_total || taken > max_total - bytes.size()) {
      return fail(ErrorCode::TooLarge, "chunked content exceeds load limit of {} bytes", max_total);
    }
    taken += bytes.size();
    if (check_hash) hasher.update(bytes);
    return sink(bytes);
  };
  const Walk walk{fetch, kMaxManifestDepth, {}};
  for (std::size_t i = 0; i < manifest.chunks.size(); ++i) {
    VUSK_TRY(emit_chunk(walk, manifest.chunks[i], 0, {"chunk", i}, Span{}, counted));
  }
  if (check_hash) {
    const std::string computed = vsb3::t_b64a_h3_encode('B', hasher.finalize());
    if (computed != *manifest.content_hash_full) {
      return fail("Content-Hash-Full mismatch: expected {}, got {}", *manifest.content_hash_full,
                  computed);
    }
  }
  return {};
}

Result<void> ChunkLoader::visit_chunk(const SharedChunkFetch& fetch, std::size_t index,
                                      const ChunkSink& sink) const {
  const Walk walk{fetch, kMaxManifestDepth, {}};
  return emit_chunk(walk, manifest.chunks.at(index), 0, {"chunk", index}, Span{}, sink);
}

Result<void> ChunkLoader::read_range(const ChunkFetch& fetch, std::uint64_t offset,
                                     std::uint64_t length, const ChunkSink& sink) const {
  return read_range(sharing(fetch), offset, length, sink);
}

Result<void> ChunkLoader::read_range(const SharedChunkFetch& fetch, std::uint64_t offset,
                                     std::uint64_t length, const ChunkSink& sink,
                                     const NestingLimit& limit) const {
  const Walk walk{fetch, limit.depth, limit.message};
  const std::uint64_t total = manifest.total_length;
  if (offset >= total || length == 0) return {};
  const Span span{offset, offset + std::min(length, total - offset), false};
  for (std::size_t i = 0; i < manifest.chunks.size(); ++i) {
    const ChunkRef& chunk = manifest.chunks[i];
    if (!span.touches(chunk)) continue;
    VUSK_TRY(emit_chunk(walk, chunk, 0, {"chunk", i}, span.within(chunk), sink));
  }
  return {};
}

Result<std::string> fetch_chunk_data(const ChunkFetch& fetch, const ChunkRef& chunk,
                                     std::size_t depth) {
  if (chunk.kind == ChunkKind::Blob) return fetch(chunk.hash);
  const SharedChunkFetch shared = sharing(fetch);
  const Walk walk{shared, kMaxManifestDepth, {}};
  VUSK_ASSIGN_OR_RETURN(const ChunkManifest manifest, fetch_manifest(walk, chunk, depth));
  if (manifest.total_length != chunk.length()) {
    return fail("nested manifest {} describes {} bytes, expected {}", chunk.hash,
                manifest.total_length, chunk.length());
  }
  std::string content;
  reserve_for(content, manifest.total_length);
  VUSK_TRY(emit_manifest(walk, manifest, depth + 1, Span{},
                         collect_into(content, std::numeric_limits<std::uint64_t>::max())));
  return content;
}

}  // namespace vusk::segment
