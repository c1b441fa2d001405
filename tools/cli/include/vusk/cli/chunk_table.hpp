#pragma once
// The chunks `vusk data` gathers to reassemble a chunk manifest. Every
// received packet is filed under the hash of its mark line: a Blob by its
// data, a Plex (a nested manifest, as the chunk command writes for large
// content) as the whole packet, whose own chunks are then wanted too.
// Each packet stays where it was kept on arrival until the table goes, so
// memory is the distinct chunks received and nothing is copied here.
// Pure: the command fetches what wanted() names, in rounds.

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vusk/cli/cli_error.hpp"
#include "vusk/client/packet_store.hpp"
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

  // Files one received packet, kept in the buffer it came in. A packet
  // that does not begin with a whole mark line, or whose hash no manifest
  // names, is not kept: a peer cannot fill memory with what was not asked.
  // Failures: the packet reader's, or a nested manifest's parse failure,
  // both under `context`.
  CliResult<void> take(std::string packet_bytes, std::string_view context);
  // The same for a packet the reply reader has already validated, so it
  // is not read again; its owner is kept while the table holds it. Fails
  // only on a nested manifest's parse.
  CliResult<void> take_validated(client::HeldBytes packet, std::string_view context);

  std::size_t size() const { return held_.size(); }

  // The loader's fetch: the held bytes, or "blob not found: {}".
  segment::ChunkFetch fetcher() const;
  // The same as views into the held packets, valid while the table lives.
  segment::SharedChunkFetch shared_fetcher() const;

 private:
  void want(const segment::ChunkManifest& manifest);
  CliResult<void> file(client::HeldBytes bytes, const packet::Packet& packet,
                       std::string_view context);
  std::vector<std::string> named_;  // every hash named, in order, repeats kept
  std::set<std::string, std::less<>> named_once_;  // the same as a set
  // Held packets by hash, whole: a Blob is served as its data, a nested
  // manifest as the packet. A hash once held is not filed again: the same
  // hash is the same bytes, so a hash named by several entries is kept
  // once.
  struct Held {
    std::shared_ptr<const void> owner;
    std::string_view served;
  };
  std::map<std::string, Held, std::less<>> held_;
};

// "a\r\nb\n" -> {"a", "b"}: split at LF, a CR before it removed, no empty
// last line after a final LF; inner empty lines kept.
std::vector<std::string> listing_lines(std::string_view text);
// ["a","b"] compact, standard JSON escaping, then LF.
std::string listing_json(const std::vector<std::string>& lines);

}  // namespace vusk::cli
