#pragma once
// BLAKE3 over the official C implementation: one-shot hashes of the three
// modes and a streaming hasher with extendable output. Nothing here
// allocates; a hasher lives on the stack (about 2 KiB).

#include <cstdint>
#include <span>
#include <string_view>

#include <blake3.h>

#include "vusk/common/bytes.hpp"

namespace vusk::vsb3 {

class Blake3Xof;

class Blake3Hasher {
 public:
  // Plain hashing.
  static Blake3Hasher plain();
  // Keyed hashing (a MAC) with a 32-byte key.
  static Blake3Hasher keyed(const Bytes32& key);
  // Key derivation: `context` is a fixed text of the format, the input
  // that follows is the key material.
  static Blake3Hasher derive_key(std::string_view context);

  Blake3Hasher& update(ByteSpan data) {
    blake3_hasher_update(&state_, data.data(), data.size());
    return *this;
  }
  Blake3Hasher& update(std::string_view data) {
    blake3_hasher_update(&state_, data.data(), data.size());
    return *this;
  }

  // The 32-byte hash of everything given so far; the hasher may go on.
  Bytes32 finalize() const;
  // Extendable output: `out.size()` bytes starting at byte `offset` of the
  // output stream (its first 32 bytes are finalize()).
  void finalize_xof(std::uint64_t offset, std::span<std::uint8_t> out) const;
  // A reader of the output stream from its start, independent of this hasher.
  Blake3Xof xof() const;

  // Back to the state right after construction (same mode and key).
  void reset() { blake3_hasher_reset(&state_); }

 private:
  Blake3Hasher() = default;
  blake3_hasher state_;
};

// Reads a hasher's extendable output front to back.
class Blake3Xof {
 public:
  // Fills `out` with the next bytes of the stream.
  void read(std::span<std::uint8_t> out) {
    blake3_hasher_finalize_seek(&state_, position_, out.data(), out.size());
    position_ += out.size();
  }
  std::uint64_t position() const { return position_; }

 private:
  friend class Blake3Hasher;
  explicit Blake3Xof(const blake3_hasher& state) : state_(state) {}

  blake3_hasher state_;
  std::uint64_t position_ = 0;
};

Bytes32 blake3_hash(ByteSpan data);
Bytes32 blake3_hash(std::string_view data);
Bytes32 blake3_keyed_hash(const Bytes32& key, ByteSpan data);
Bytes32 blake3_derive_key(std::string_view context, ByteSpan material);

}  // namespace vusk::vsb3
