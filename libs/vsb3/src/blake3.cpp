/*
 * Builds BLAKE3 hashers in the three modes over the C implementation's state. Finalizing does not
 * change that state, so hashing may go on. The free functions are one-shot wrappers that
 * construct, update and finalize in one expression.
 */
#include "vusk/vsb3/blake3.hpp"

namespace vusk::vsb3 {

Blake3Hasher Blake3Hasher::plain() {
  Blake3Hasher hasher;
  blake3_hasher_init(&hasher.state_);
  return hasher;
}

Blake3Hasher Blake3Hasher::keyed(const Bytes32& key) {
  Blake3Hasher hasher;
  blake3_hasher_init_keyed(&hasher.state_, key.data());
  return hasher;
}

Blake3Hasher Blake3Hasher::derive_key(std::string_view context) {
  Blake3Hasher hasher;
  // The raw variant takes the context as pointer and length, so it need not be NUL-terminated.
  blake3_hasher_init_derive_key_raw(&hasher.state_, context.data(), context.size());
  return hasher;
}

Bytes32 Blake3Hasher::finalize() const {
  Bytes32 out;
  blake3_hasher_finalize(&state_, out.data(), out.size());
  return out;
}

void Blake3Hasher::finalize_xof(std::uint64_t offset, std::span<std::uint8_t> out) const {
  blake3_hasher_finalize_seek(&state_, offset, out.data(), out.size());
}

// The reader holds its own copy of the state, so later updates to this hasher leave its stream
// unchanged.
Blake3Xof Blake3Hasher::xof() const { return Blake3Xof(state_); }

Bytes32 blake3_hash(ByteSpan data) { return Blake3Hasher::plain().update(data).finalize(); }

Bytes32 blake3_hash(std::string_view data) { return blake3_hash(as_bytes(data)); }

Bytes32 blake3_keyed_hash(const Bytes32& key, ByteSpan data) {
  return Blake3Hasher::keyed(key).update(data).finalize();
}

Bytes32 blake3_derive_key(std::string_view context, ByteSpan material) {
  return Blake3Hasher::derive_key(context).update(material).finalize();
}

}  // namespace vusk::vsb3
