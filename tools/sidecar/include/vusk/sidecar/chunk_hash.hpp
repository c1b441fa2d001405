#pragma once
// One chunk of a chunked sidecar hashed twice from one read: as the Blob
// that would hold it, and into the hash of the whole content.
#include <string>
#include <string_view>

#include "vusk/vsb3/blake3.hpp"

namespace vusk::sidecar {

// Gives the chunk's Blob hash text ("B."), and feeds the chunk to `full`.
// Both hashers take the chunk in cache-sized pieces, so the second reads
// it from the cache, not from memory.
std::string hash_chunk(std::string_view chunk, vsb3::Blake3Hasher& full);

}  // namespace vusk::sidecar
