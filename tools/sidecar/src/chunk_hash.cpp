/*
 * Hashes one chunk as a Blob by feeding that Blob's length lines and then the chunk in 64 KiB
 * pieces, while the caller's whole-content hasher gets the same pieces and no length lines.
 */
#include "vusk/sidecar/chunk_hash.hpp"

#include <algorithm>

#include "vusk/packet/normal_form.hpp"
#include "vusk/vsb3/typed_text.hpp"

namespace vusk::sidecar {

std::string hash_chunk(std::string_view chunk, vsb3::Blake3Hasher& full) {
  constexpr std::size_t kPiece = 64 * 1024;
  auto blob = vsb3::Blake3Hasher::plain();
  blob.update(std::string_view(packet::length_lines(chunk.size())));
  for (std::size_t at = 0; at < chunk.size(); at += kPiece) {
    const std::string_view piece = chunk.substr(at, std::min(kPiece, chunk.size() - at));
    blob.update(piece);
    full.update(piece);
  }
  return vsb3::t_b64a_h3_encode('B', blob.finalize());
}

}  // namespace vusk::sidecar
