#pragma once
// Writes a chunk manifest's content in content order while its chunks
// arrive. A chunk that comes in its turn is checked and written straight
// from the received packet; one that comes early waits in the table until
// those before it are out, and so does one named again later. Each chunk
// is checked before it is written (its hash by the reply reader, its
// length and nested manifests by the loader); Content-Hash-Full covers the
// whole content, so it is compared once all of it is out.
//
// Serves the fetch rounds as the table does: wanted, missing, size, take.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vusk/cli/chunk_table.hpp"
#include "vusk/cli/cli_error.hpp"
#include "vusk/segment/chunk_loader.hpp"
#include "vusk/segment/chunk_manifest.hpp"
#include "vusk/vsb3/blake3.hpp"

namespace vusk::cli {

class ChunkStream {
 public:
  // `out` takes the content, in order; its failure ends the stream (an Io
  // error).
  ChunkStream(const segment::ChunkManifest& manifest, segment::ChunkSink out);

  std::vector<std::string> wanted() const { return table_.wanted(); }
  std::vector<std::string> missing() const { return table_.missing(); }
  std::size_t size() const { return table_.size(); }

  // As ChunkTable's, then whatever is now next in order is written; a
  // chunk's failure of the loader's checks, or of the output, is theirs.
  CliResult<void> take(std::string packet_bytes, std::string_view context);
  CliResult<void> take_validated(std::string_view packet_bytes, std::string_view context);

  // Once nothing more will arrive: writes the rest (failing as the loader
  // does for what is not there), then compares Content-Hash-Full
  // ("Content-Hash-Full mismatch: expected {}, got {}").
  CliResult<void> finish();

  // Bytes written so far.
  std::uint64_t written() const { return written_; }

 private:
  CliResult<void> emit(const segment::SharedChunkFetch& fetch);
  CliResult<void> drain();

  segment::ChunkLoader loader_;
  ChunkTable table_;
  segment::ChunkSink out_;
  std::size_t next_ = 0;  // the top-level chunk to write next
  // Places each top-level hash is still named at, from next_ on.
  std::map<std::string, std::size_t, std::less<>> uses_left_;
  // Filings to wait before the nested chunk at next_ can be whole: at
  // least this many pieces were missing under it at the last look.
  std::size_t wait_ = 0;
  // Only a manifest that names Content-Hash-Full pays for a second pass
  // over the content; each chunk's own hash was checked as it arrived.
  std::optional<vsb3::Blake3Hasher> hasher_;
  std::uint64_t written_ = 0;
  bool out_failed_ = false;
};

}  // namespace vusk::cli
