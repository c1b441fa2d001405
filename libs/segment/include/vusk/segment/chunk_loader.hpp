#pragma once
// Reassembling chunked content from its manifest. Chunks come from a fetch
// function of the caller's: for a "B." hash it returns the Blob's data
// (the chunk's bytes), for a "P." hash the whole sub-manifest packet in
// normal form. The loader does not re-hash what the function returns; the
// function answers for it. Nested manifests are followed depth first, in
// content order, each manifest before its own chunks: the top-level
// manifest's chunks are at depth 0, and a nested manifest is accepted at
// depths 0 to 7, so at most 8 levels lie below the top.
//
// Memory follows the bytes that actually arrive: no announced length is
// reserved beyond one Blob's worth, and a nested manifest whose length
// differs from the range that refers to it is refused before any of its
// chunks is fetched.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "vusk/common/result.hpp"
#include "vusk/segment/chunk_manifest.hpp"

namespace vusk::segment {

// Nested manifests are refused at this depth and below.
inline constexpr std::size_t kMaxManifestDepth = 8;
// The most content collect_all assembles in memory unless told otherwise:
// 1 GiB. Larger content is read in ranges.
inline constexpr std::uint64_t kMaxCollectedContent = std::uint64_t{1} << 30;

using ChunkFetch = std::function<Result<std::string>(std::string_view hash)>;

// Fetched bytes that stay valid while `owner` lives: a fetch that serves
// from a cache of whole packets hands out a view into one, so a small read
// of a large chunk copies only what it keeps.
struct ChunkBytes {
  std::shared_ptr<const void> owner;
  std::string_view bytes;
};
using SharedChunkFetch = std::function<Result<ChunkBytes>(std::string_view hash)>;
// An owning fetch seen as a sharing one: each fetched string moves into
// its owner, nothing is copied. `fetch` must outlive the result.
SharedChunkFetch sharing(const ChunkFetch& fetch);
// Takes the next bytes of a range, or fails (the failure ends the read).
using ChunkSink = std::function<Result<void>(std::string_view bytes)>;

// Where nested manifests stop: one fetched at depth `depth` or deeper (the
// top-level manifest's chunks lie at depth 0) fails with `message`, or
// when that is empty with "nested manifest depth exceeds limit of <depth>";
// code Invalid either way.
struct NestingLimit {
  std::size_t depth = kMaxManifestDepth;
  std::string_view message;
};

struct ChunkLoader {
  ChunkManifest manifest;
  // Compare the assembled content with the manifest's Content-Hash-Full
  // (BLAKE3 of the content bytes alone, as a "B." text), when it has one.
  bool verify_full_hash = false;

  // The whole content. Fails with the fetch function's error, a
  // sub-manifest's reading or parsing failure (unchanged), "chunk {} has {}
  // bytes, expected {}", "sub-chunk {} has {} bytes, expected {}" (number
  // within its own manifest), "nested manifest depth exceeds limit of 8",
  // "chunked content exceeds load limit of {} bytes" (once a chunk would
  // take it past `max_total`) or "Content-Hash-Full mismatch: expected {},
  // got {}". A manifest's own fault (a sub-manifest that does not read or
  // parse, or lies too deep) carries code Invalid; a chunk's wrong length
  // carries none; the fetch's errors come through unchanged.
  Result<std::string> collect_all(const ChunkFetch& fetch,
                                  std::uint64_t max_total = kMaxCollectedContent) const;
  // The same checks without the copy: the whole content handed to `sink`
  // in order, one chunk at a time, as views from `fetch`. The sink has seen
  // every byte before Content-Hash-Full is compared, so a caller that must
  // not act on unchecked content holds what it is handed until this
  // returns (the fetch's owners keep the views valid).
  Result<void> visit_all(const SharedChunkFetch& fetch, const ChunkSink& sink,
                         std::uint64_t max_total = kMaxCollectedContent) const;

  // The content of top-level chunk `index` (below the number of chunks),
  // with the checks visit_all makes of it, for a caller that writes the
  // content a chunk at a time as chunks arrive. The load limit and
  // Content-Hash-Full are the caller's to apply.
  Result<void> visit_chunk(const SharedChunkFetch& fetch, std::size_t index,
                           const ChunkSink& sink) const;

  // Bytes [offset, offset + length) of the content, clipped to its total
  // length, handed to `sink` in order, one chunk's part at a time: only the
  // chunks and nested manifests that the range touches are fetched, and
  // memory holds one chunk. Fails as collect_all does (Content-Hash-Full
  // is not checked: it covers the whole content), or with the sink's
  // failure. What was handed out stays handed out.
  Result<void> read_range(const ChunkFetch& fetch, std::uint64_t offset, std::uint64_t length,
                          const ChunkSink& sink) const;
  // The same with a fetch that shares what it fetched, and a depth limit
  // of the caller's.
  Result<void> read_range(const SharedChunkFetch& fetch, std::uint64_t offset,
                          std::uint64_t length, const ChunkSink& sink,
                          const NestingLimit& limit = {}) const;
};

// The bytes of one chunk at `depth`: a Blob chunk's bytes as fetched
// (unchecked; the caller compares the length), or a nested manifest
// expanded. A nested manifest that describes a length other than the
// chunk's range fails with "nested manifest {} describes {} bytes,
// expected {}" (its hash, its total, the range's length).
Result<std::string> fetch_chunk_data(const ChunkFetch& fetch, const ChunkRef& chunk,
                                     std::size_t depth);

}  // namespace vusk::segment
