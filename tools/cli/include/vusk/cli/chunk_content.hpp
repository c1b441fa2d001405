#pragma once
// Writing a chunk manifest's content once every chunk is held. Nothing is
// written until every check has passed (each range's length, nested
// manifests, Content-Hash-Full when the manifest names it), so a failing
// command leaves its output empty; then the content goes out in manifest
// order straight from the held packets, many chunks to a system call.

#include "vusk/cli/chunk_table.hpp"
#include "vusk/cli/cli_error.hpp"
#include "vusk/common/byte_io.hpp"
#include "vusk/segment/chunk_manifest.hpp"

namespace vusk::cli {

// Fails as the chunk loader does ("blob not found: {}", "chunk {} has {}
// bytes, expected {}", "Content-Hash-Full mismatch: expected {}, got {}",
// ...) with nothing written, or with the output's failure (an Io error).
CliResult<void> write_content(const segment::ChunkManifest& manifest, const ChunkTable& table,
                              ByteWriter& out);

}  // namespace vusk::cli
