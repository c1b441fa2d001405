#pragma once
// Checking a file against its sidecar: the Seal the sidecar stands for is
// rebuilt with the file's content (plain) or with empty data (chunked) and
// validated by the packet reader; a chunked sidecar's manifest is then
// checked against the content, one chunk read at a time.
#include <optional>
#include <string>

#include "vusk/common/result.hpp"

namespace vusk::sidecar {

struct Verified {
  std::string seal_by;
  std::string group;
  std::string app;
  std::string location;
};

// Failures, first one wins (a context line, then its cause):
//   "reading sidecar {path}" (also when it holds more than 1 MiB),
//   "parsing sidecar {path}", "reading file {path}"
//   "verifying reconstructed seal packet"          (the reader's failure)
// and for a plain sidecar, before the file is read:
//   "file exceeds blob limit: {size} bytes, a plain sidecar signs at most {packet::kMaxData}"
// and for a chunked sidecar:
//   "parsing chunk manifest: {reason}"
//   "Content-Total-Length mismatch: expected {}, file is {} bytes"
//   "nested manifest chunks (P-type) are not supported"
//   "chunk {i} ({start}..{end}): range exceeds file size {size}"
//   "chunk {i} ({start}..{end}): hash mismatch"
//   "Content-Hash-Full mismatch"
Result<Verified> verify(const std::string& file, const std::optional<std::string>& sidecar_path);

}  // namespace vusk::sidecar
