#pragma once
// BodyDigest: the hashes a chunked response's manifest names, made while
// the body arrives so that it is not read again afterwards: each chunk's
// Blob hash (BLAKE3 over "Data-Length: <n>", two LFs and the chunk) and
// the whole body's hash.
//
// A chunk's hash needs its length first. Chunks are `chunk_size` bytes but
// the last, whose length is known only when the body's length is: a body
// whose length was announced hashes every chunk as it arrives; otherwise
// the last chunk is hashed once more from the body at the end.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vusk/vsb3/blake3.hpp"

namespace vusk::tolvd {

// The hashes of a body `length` bytes long in chunks of `chunk_size`.
struct BodyDigests {
  std::uint64_t chunk_size = 0;
  std::uint64_t length = 0;
  std::vector<std::string> chunk_hashes;  // typed 'B' texts, in order
  std::string full_hash;                  // typed 'B' text
};

class BodyDigest {
 public:
  // `chunk_size` at least 1; `announced` the body's length when known.
  BodyDigest(std::uint64_t chunk_size, std::optional<std::uint64_t> announced);

  // The body's next bytes.
  void update(std::string_view bytes);
  std::uint64_t length() const { return length_; }

  // The hashes of `body`, which holds every byte given to update, in
  // order; a chunk hashed under a length it turned out not to have is
  // hashed again from it.
  BodyDigests finish(std::string_view body);
  // The hashes when the body was not kept: only once exactly the announced
  // length has arrived, every chunk then hashed under its true length.
  std::optional<BodyDigests> finish_announced();

 private:
  void start_chunk();
  // The hashes of a body `length` bytes long; a chunk to hash again is
  // read from `body`, and without it there are none.
  std::optional<BodyDigests> finish_with(std::uint64_t length, const std::string_view* body);

  std::uint64_t chunk_size_;
  std::optional<std::uint64_t> announced_;
  std::uint64_t length_ = 0;
  vsb3::Blake3Hasher full_;
  vsb3::Blake3Hasher chunk_;
  std::uint64_t chunk_start_ = 0;
  std::uint64_t chunk_length_ = 0;  // the length the open chunk was hashed under
  // The completed chunks: the length each was hashed under, its hash.
  std::vector<std::pair<std::uint64_t, std::string>> done_;
};

}  // namespace vusk::tolvd
