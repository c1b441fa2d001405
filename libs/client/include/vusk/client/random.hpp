#pragma once
// Random bytes for the transports (WebSocket keys and masks, reset keys).

#include <cstdint>
#include <span>

namespace vusk::client::internal {

// Fills `out` from /dev/urandom, repeating reads a signal interrupted. The
// random source is required: when it cannot be opened or read the process
// ends with "open /dev/urandom" or "read /dev/urandom".
void rand_bytes(std::span<std::uint8_t> out);

}  // namespace vusk::client::internal
