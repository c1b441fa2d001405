#pragma once
// Where `vusk data` keeps received chunk bytes that cannot be written yet
// (they came before their turn, or are named again later): appended to one
// memory file and read back a piece at
// a time into the caller's buffer. Pages written through a file are not
// zero-filled first, and the process itself holds one chunk, not the
// content: fresh anonymous memory costs more to touch than the copy, most
// of all on a virtual machine. Where no memory file can be made, the bytes
// are kept in process memory instead.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "vusk/common/result.hpp"
#include "vusk/common/unique_fd.hpp"

namespace vusk::cli {

class ChunkSpool {
 public:
  struct Piece {
    std::uint64_t offset = 0;
    std::size_t size = 0;
  };

  ChunkSpool();

  // Appends a copy of `bytes`. Fails with "failed to keep chunk bytes:
  // <system reason>" when the memory file refuses them.
  Result<Piece> keep(std::string_view bytes);

  // The bytes of a piece this spool kept, read into `buffer` (grown as
  // needed, never shrunk) or viewed in process memory; valid until the
  // next use of `buffer` or the next keep(). Fails as keep() does, with
  // "failed to read kept chunk bytes: <reason>".
  Result<std::string_view> read(const Piece& piece, std::string& buffer) const;

 private:
  UniqueFd file_;
  std::uint64_t end_ = 0;
  std::string memory_;  // without a memory file
};

}  // namespace vusk::cli
