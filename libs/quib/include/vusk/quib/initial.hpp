#pragma once
// Keys that need no handshake: the Initial keys both ends compute from the
// client's first destination connection id, and the Retry integrity tag.

#include <array>
#include <cstdint>

#include "vusk/common/bytes.hpp"
#include "vusk/quib/keys.hpp"

namespace vusk::quib {

using RetryTag = std::array<std::uint8_t, 16>;

// The 152-byte Initial key block of `dcid`, split into its pieces.
LevelPieces initial_pieces(ByteSpan dcid);

// The Initial keys of `side` (any QUIC version).
Keys initial_keys(ByteSpan dcid, Side side);

// First 16 bytes of the keyed hash of len(odcid) | odcid | retry packet
// without its tag. `odcid` is at most 255 bytes (QUIC allows 20).
RetryTag retry_tag(ByteSpan odcid, ByteSpan retry_without_tag);

// Whether the last 16 bytes of `payload` are the tag of header | payload
// without them. False for a payload shorter than 16 bytes.
bool is_valid_retry(ByteSpan odcid, ByteSpan header, ByteSpan payload);

}  // namespace vusk::quib
