#pragma once
// The chunks `vusk data` gathers to reassemble a chunk manifest. Every
// received packet is filed under the hash of its mark line: a Blob by its
// data, a Plex (a nested manifest, as the chunk command writes for large
// content) as the whole packet, whose own chunks are then wanted too.
// Pure: the command fetches what wanted() names, in rounds.

#include <deque>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vusk/cli/chunk_spool.hpp"
#include "vusk/cli/cli_error.hpp"
#include "vusk/segment/chunk_loader.hpp"
#include "vusk/segment/chunk_manifest.hpp"

namespace vusk::cli {

// True when the headers name at least one Chunk+Link and the last
// Data-Length (none counts as "0") is exactly "0".
bool is_chunk_manifest(const packet::Packet& packet);

class ChunkTable {
 public:
  explicit ChunkTable(const segment::ChunkManifest& manifest);

  // Hashes wanted and not yet held, in the order they were first named,
  // repeats kept (one item each).
  std::vector<std::string> wanted() const;
  // The wanted hashes without repeats.
  std::vector<std::string> missing() const;

  // Files one received packet. A packet that does not begin with a whole
  // mark line is filed under no hash. Failures: the packet reader's, or a
  // nested manifest's parse failure, both under `context`; the spool's.
  CliResult<void> take(std::string packet_bytes, std::string_view context);
  // The same for a packet the reply reader has already validated: only
  // what is filed is copied. Fails only on a nested manifest's parse.
  CliResult<void> take_validated(std::string_view packet_bytes, std::string_view context);

  std::size_t size() const { return held_.size(); }

  // Whether the bytes filed under `hash` are here to be read.
  bool holds(std::string_view hash) const;
  // Files a Blob whose data was written out as it arrived: its bytes are
  // kept only when a nested manifest names it; else the hash counts as
  // held but is not served, and is wanted again if a manifest arriving
  // later names it.
  CliResult<void> take_written(std::string_view packet_bytes, std::string_view context);
  // Pieces still to arrive for `chunk` to be read whole: 0 when it is held
  // with everything below it. A piece counts once for each place it is
  // named; a nested manifest not yet here counts as one.
  std::size_t missing_under(const segment::ChunkRef& chunk) const;

  // The loader's fetch: the held bytes, or "blob not found: {}".
  segment::ChunkFetch fetcher() const;
  // The same as views, each valid until the fetch's next call (a Blob's
  // bytes are read back into one buffer the fetch owns).
  segment::SharedChunkFetch shared_fetcher() const;

 private:
  void want(const segment::ChunkManifest& manifest);
  void want_nested(const segment::ChunkManifest& manifest);
  CliResult<void> file(const packet::Packet& packet, std::string_view context);
  std::vector<std::string> named_;  // every hash named, in order, repeats kept
  // Held bytes by hash: a Blob's data in the spool, a nested manifest's
  // whole packet in `manifests_`. A hash once held is not filed again: the
  // same hash is the same bytes.
  struct Held {
    ChunkSpool::Piece blob;
    const std::string* manifest = nullptr;
    bool written = false;  // written out as it came, bytes not kept
  };
  std::size_t missing_under(std::string_view hash, std::size_t depth) const;
  Result<std::string_view> bytes_of(const Held& held, std::string& buffer) const;
  std::map<std::string, Held, std::less<>> held_;
  ChunkSpool spool_;
  std::deque<std::string> manifests_;
  std::set<std::string, std::less<>> nested_named_;  // named by a nested manifest
};

// "a\r\nb\n" -> {"a", "b"}: split at LF, a CR before it removed, no empty
// last line after a final LF; inner empty lines kept.
std::vector<std::string> listing_lines(std::string_view text);
// ["a","b"] compact, standard JSON escaping, then LF.
std::string listing_json(const std::vector<std::string>& lines);

}  // namespace vusk::cli
