#pragma once
// Ephemeral secp256k1 keys of the QUIB handshake.

#include <optional>

#include "vusk/common/bytes.hpp"
#include "vusk/quib/session.hpp"

namespace vusk::quib::detail {

// A non-zero scalar below the group order from the random source.
Bytes32 new_secret();
// secret x G, SEC1 compressed.
PublicKey public_key(const Bytes32& secret);
// Whether `bytes` decode as a point (33-byte SEC1, not infinity).
bool valid_public_key(ByteSpan bytes);
// x-coordinate of peer x secret; none when the peer key does not decode.
std::optional<Bytes32> shared_secret(ByteSpan peer, const Bytes32& secret);

}  // namespace vusk::quib::detail
