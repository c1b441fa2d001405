#include "vusk/segment/chunk_loader.hpp"

#include <algorithm>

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

Result<packet::Packet> fetch_manifest_packet(const ChunkFetch& fetch, const ChunkRef& chunk,
                                             std::size_t depth, std::string& bytes) {
  VUSK_ASSIGN_OR_RETURN(bytes, fetch(chunk.hash));
  if (depth >= kMaxManifestDepth) {
    return fail("nested manifest depth exceeds limit of {}", kMaxManifestDepth);
  }
  return packet::read_packet_view(bytes);
}

Result<void> append_chunk(const ChunkFetch& fetch, const ChunkRef& chunk, std::size_t depth,
                          ChunkLabel label, std::string& out);

// Appends the content of a parsed nested manifest at `depth` to `out`.
Result<void> append_manifest(const ChunkFetch& fetch, const ChunkManifest& manifest,
                             std::size_t depth, std::string& out) {
  reserve_for(out, manifest.total_length);
  for (std::size_t j = 0; j < manifest.chunks.size(); ++j) {
    VUSK_TRY(append_chunk(fetch, manifest.chunks[j], depth, {"sub-chunk", j}, out));
  }
  return {};
}

// Appends one chunk's bytes to `out`, after checking that they are as many
// as its range says.
Result<void> append_chunk(const ChunkFetch& fetch, const ChunkRef& chunk, std::size_t depth,
                          ChunkLabel label, std::string& out) {
  const std::uint64_t expected = chunk.length();
  if (chunk.kind == ChunkKind::Blob) {
    VUSK_ASSIGN_OR_RETURN(const std::string bytes, fetch(chunk.hash));
    if (bytes.size() != expected) {
      return fail("{} {} has {} bytes, expected {}", label.word, label.index, bytes.size(),
                  expected);
    }
    out += bytes;
    return {};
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
  return append_manifest(fetch, manifest, depth + 1, out);
}

}  // namespace

Result<std::string> ChunkLoader::collect_all(const ChunkFetch& fetch) const {
  std::string content;
  reserve_for(content, manifest.total_length);
  for (std::size_t i = 0; i < manifest.chunks.size(); ++i) {
    VUSK_TRY(append_chunk(fetch, manifest.chunks[i], 0, {"chunk", i}, content));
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
  VUSK_TRY(append_manifest(fetch, manifest, depth + 1, content));
  return content;
}

}  // namespace vusk::segment
