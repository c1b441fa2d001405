/*
 * Derives initial-level packet keys, header keys and IVs from the destination connection ID. It
 * also computes and checks Retry integrity tags. Both use BLAKE3 under fixed key-derivation
 * contexts.
 */
#include "vusk/quib/initial.hpp"
#include "vusk/common/secret.hpp"

#include <algorithm>
#include <cstring>

#include <openssl/crypto.h>

#include "chacha.hpp"
#include "vusk/common/kdf_contexts.hpp"
#include "vusk/vsb3/blake3.hpp"

namespace vusk::quib {

LevelPieces initial_pieces(ByteSpan dcid) {
  std::array<std::uint8_t, 152> block;
  auto hasher = vsb3::Blake3Hasher::derive_key(kdf::kQuibInitialKeys);
  hasher.update(dcid);
  // The 152 bytes hold four 32-byte keys and two 12-byte IVs, at offsets 0, 32, 64, 96, 128 and
  // 140.
  hasher.finalize_xof(0, block);
  LevelPieces p;
  const std::uint8_t* b = block.data();
  std::memcpy(p.client_packet.data(), b + 0, 32);
  std::memcpy(p.server_packet.data(), b + 32, 32);
  std::memcpy(p.client_header.data(), b + 64, 32);
  std::memcpy(p.server_header.data(), b + 96, 32);
  std::memcpy(p.client_iv.data(), b + 128, 12);
  std::memcpy(p.server_iv.data(), b + 140, 12);
  wipe_memory(block.data(), block.size());
  return p;
}

Keys initial_keys(ByteSpan dcid, Side side) { return make_keys(initial_pieces(dcid), side); }

namespace {

RetryTag tag_of(ByteSpan odcid, ByteSpan first, ByteSpan second) {
  auto hasher = vsb3::Blake3Hasher::keyed(kdf::kQuibRetryTagKey);
  const std::uint8_t len = static_cast<std::uint8_t>(odcid.size());
  // The one-byte length prefix fixes where the connection ID ends and the packet bytes begin.
  hasher.update(ByteSpan(&len, 1)).update(odcid).update(first).update(second);
  const Bytes32 full = hasher.finalize();
  RetryTag tag;
  // Truncates the 32-byte keyed hash to the tag's size.
  std::copy_n(full.begin(), tag.size(), tag.begin());
  return tag;
}

}  // namespace

RetryTag retry_tag(ByteSpan odcid, ByteSpan retry_without_tag) {
  // Hashing streams over the spans, so splitting the input this way gives the same tag as
  // is_valid_retry computes over header and payload.
  return tag_of(odcid, retry_without_tag, {});
}

bool is_valid_retry(ByteSpan odcid, ByteSpan header, ByteSpan payload) {
  // The payload must hold the 16-byte tag, and the length prefix holds at most 255.
  if (payload.size() < 16 || odcid.size() > 255) return false;
  const RetryTag tag = tag_of(odcid, header, payload.first(payload.size() - 16));
  // The comparison runs in constant time, so its duration does not reveal how many tag bytes
  // matched.
  return CRYPTO_memcmp(tag.data(), payload.data() + payload.size() - 16, 16) == 0;
}

}  // namespace vusk::quib
