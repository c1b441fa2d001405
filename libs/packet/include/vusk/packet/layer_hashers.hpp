#pragma once
// Feeding the same data to the hashers of a packet's nested layers (Blob,
// Plex, Seal each hash their own lines and then the same data).
//
// Large data is hashed by every hasher on a thread of its own at once, so
// a segment of tens of MiB costs about one hasher's time instead of three;
// a thread that cannot be started leaves its hasher to the caller's
// thread. Small data goes piece by piece on the caller's thread, each
// piece still in cache for the next hasher.

#include <cstddef>
#include <span>
#include <string_view>

#include "vusk/vsb3/deferred_prefix_hasher.hpp"

namespace vusk::packet {

// From this many bytes on, the hashers run side by side.
inline constexpr std::size_t kParallelLayerHashMin = std::size_t{1} << 20;

// Appends `data` to each hasher; null entries are skipped. Returns once
// every hasher has taken all of it.
void update_layer_hashers(std::span<vsb3::DeferredPrefixHasher* const> hashers,
                          std::string_view data);

}  // namespace vusk::packet
