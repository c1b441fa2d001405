#pragma once
// Signing a file: a plain sidecar signs the content itself, a chunked one
// signs a manifest of the content's chunks (Chunk+Link, Content-Hash-Full
// over the content alone, Content-Total-Length).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vusk/common/result.hpp"
#include "vusk/packet/limits.hpp"
#include "vusk/packet/packet_writer.hpp"
#include "vusk/sidecar/format.hpp"

namespace vusk::sidecar {

inline constexpr std::uint64_t kDefaultChunkSize = packet::kMaxData;

struct CreateParams {
  std::string file;
  std::string signing_key;  // "&." text
  std::string group;
  std::string app;
  std::string location;
  std::string tai;
  std::vector<packet::OwnedHeader> custom_headers;  // command-line order
  std::optional<std::string> output;               // default: file + ".sH3"
  std::uint64_t chunk_size = kDefaultChunkSize;
  bool no_chunk = false;
};

// The record of a Seal: read_packet's failure, or the Seal's lines.
Result<Sidecar> extract_sidecar(std::string_view seal_bytes);

// Signs the content as the Seal's data; the file is read piece by piece
// into the writer, so a file above the writer's limit is refused without
// being read whole. Gives the sidecar's path.
Result<std::string> create(const CreateParams& params);

// Signs a chunk manifest; the file is read one chunk at a time. Refuses a
// custom header named Chunk+Link, Content-Hash-Full or
// Content-Total-Length ("reserved header in chunked mode: {}"), and a chunk
// size above 32 MiB ("Data size exceeds 32 MiB limit").
Result<std::string> create_chunked(const CreateParams& params);

// Writes `text` to `path`, replacing the file; failures show the system's text.
Result<void> write_file(const std::string& path, std::string_view text);

}  // namespace vusk::sidecar
