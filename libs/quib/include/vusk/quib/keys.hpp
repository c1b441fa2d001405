#pragma once
// The key objects QUIB hands to the QUIC transport: packet protection
// (ChaCha20-Poly1305), header protection (ChaCha20 mask over four
// packet-number bytes), address-validation token keys and the
// stateless-reset key. All are immutable after creation; their cipher
// state and key bytes are wiped when they are dropped.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "vusk/common/bytes.hpp"
#include "vusk/common/result.hpp"

namespace vusk::quib {

namespace detail {
class ChachaPoly;
class ChachaMask;
}  // namespace detail

using Iv = std::array<std::uint8_t, 12>;
using ResetToken = std::array<std::uint8_t, 16>;

inline constexpr std::size_t kTagLen = 16;
inline constexpr std::size_t kSampleLen = 16;
// Packets a packet key may protect, and failed decryptions it tolerates.
inline constexpr std::uint64_t kConfidentialityLimit = std::uint64_t{1} << 62;
inline constexpr std::uint64_t kIntegrityLimit = std::uint64_t{1} << 36;

// A crypto failure carries no text: the transport only drops or refuses.
struct CryptoError {};
template <class T>
using CryptoResult = Result<T, CryptoError>;

enum class Side { Client, Server };

// ChaCha20-Poly1305 packet protection with a 12-byte IV.
class VuskPacketKey {
 public:
  VuskPacketKey(const Bytes32& key, const Iv& iv);
  ~VuskPacketKey();
  VuskPacketKey(VuskPacketKey&&) noexcept;
  VuskPacketKey& operator=(VuskPacketKey&&) noexcept;

  // The IV with its last 8 bytes XORed with `packet_number` (big-endian).
  Iv nonce(std::uint64_t packet_number) const;

  // Seals in place: bytes [0, header_len) are the associated data, the
  // plaintext runs to 16 bytes before the end, the last 16 receive the tag.
  // False (buffer untouched) when the buffer holds fewer than
  // header_len + 16 bytes.
  bool encrypt(std::uint64_t packet_number, std::span<std::uint8_t> packet,
               std::size_t header_len) const;
  // Opens `payload` (ending in the tag) in place and returns the plaintext
  // length (payload size - 16). Fails when the payload is shorter than the
  // tag or the tag does not verify.
  CryptoResult<std::size_t> decrypt(std::uint64_t packet_number, ByteSpan header,
                                    std::span<std::uint8_t> payload) const;

  static constexpr std::size_t tag_len() { return kTagLen; }
  static constexpr std::uint64_t confidentiality_limit() { return kConfidentialityLimit; }
  static constexpr std::uint64_t integrity_limit() { return kIntegrityLimit; }

  const Bytes32& key() const { return key_; }
  const Iv& iv() const { return iv_; }

 private:
  Bytes32 key_;
  Iv iv_;
  std::unique_ptr<detail::ChachaPoly> cipher_;
};

// Header protection: the first byte's low 4 (long header) or 5 (short
// header) bits and always the four bytes at the packet-number offset.
class VuskHeaderKey {
 public:
  explicit VuskHeaderKey(const Bytes32& key);
  ~VuskHeaderKey();
  VuskHeaderKey(VuskHeaderKey&&) noexcept;
  VuskHeaderKey& operator=(VuskHeaderKey&&) noexcept;

  // The five mask bytes for a 16-byte sample: ChaCha20 keystream with the
  // counter from sample bytes 0..3 (little-endian), nonce from 4..15.
  std::array<std::uint8_t, 5> mask(const std::uint8_t* sample) const;

  // Applies (encrypt) or removes (decrypt) the protection in place; the
  // steps are the same. The sample starts 4 bytes after `pn_offset`. False
  // (packet untouched) when fewer than 20 bytes follow `pn_offset`.
  bool encrypt(std::size_t pn_offset, std::span<std::uint8_t> packet) const;
  bool decrypt(std::size_t pn_offset, std::span<std::uint8_t> packet) const;

  static constexpr std::size_t sample_size() { return kSampleLen; }
  const Bytes32& key() const { return key_; }

 private:
  Bytes32 key_;
  std::unique_ptr<detail::ChachaMask> cipher_;
};

// The per-token AEAD key: ChaCha20-Poly1305 with a zero nonce, safe only
// because every token has a key of its own.
class VuskAeadKey {
 public:
  explicit VuskAeadKey(const Bytes32& key);
  ~VuskAeadKey();
  VuskAeadKey(VuskAeadKey&&) noexcept;
  VuskAeadKey& operator=(VuskAeadKey&&) noexcept;

  // Encrypts `data` in place and appends the 16-byte tag.
  CryptoResult<void> seal(std::string& data, ByteSpan aad) const;
  // Opens `data` (ending in the tag) in place and drops the tag. Fails
  // (data unchanged) below 16 bytes or when the tag does not verify.
  CryptoResult<void> open(std::string& data, ByteSpan aad) const;

 private:
  std::unique_ptr<detail::ChachaPoly> cipher_;
};

// The master key of the address-validation tokens.
class VuskHandshakeTokenKey {
 public:
  explicit VuskHandshakeTokenKey(const Bytes32& master);
  ~VuskHandshakeTokenKey();
  VuskHandshakeTokenKey(const VuskHandshakeTokenKey&) = delete;
  VuskHandshakeTokenKey& operator=(const VuskHandshakeTokenKey&) = delete;

  // A key of its own for one token, from the master key and `random`.
  VuskAeadKey aead_from_hkdf(ByteSpan random) const;

 private:
  Bytes32 master_;
};

// The stateless-reset key: keyed BLAKE3 signatures of connection ids.
class VuskHmacKey {
 public:
  explicit VuskHmacKey(const Bytes32& key);
  ~VuskHmacKey();
  VuskHmacKey(const VuskHmacKey&) = delete;
  VuskHmacKey& operator=(const VuskHmacKey&) = delete;

  static constexpr std::size_t signature_len() { return 32; }
  // Writes the 32-byte signature of `data`; `out` must be 32 bytes long
  // (a shorter or longer buffer is left untouched).
  void sign(ByteSpan data, std::span<std::uint8_t> out) const;
  // Fails unless `signature` is exactly 32 bytes equal to sign(data).
  CryptoResult<void> verify(ByteSpan data, ByteSpan signature) const;
  // The stateless-reset token of a connection id: sign(cid)[0..16].
  ResetToken reset_token(ByteSpan cid) const;

 private:
  Bytes32 key_;
};

// Local keys protect what this side sends, remote keys open what it receives.
template <class K>
struct KeyPair {
  K local;
  K remote;
};

// The keys of one encryption level.
struct Keys {
  KeyPair<VuskHeaderKey> header;
  KeyPair<VuskPacketKey> packet;
};

// The six pieces of one level, as the key blocks lay them out.
struct LevelPieces {
  Bytes32 client_packet;
  Bytes32 server_packet;
  Iv client_iv;
  Iv server_iv;
  Bytes32 client_header;
  Bytes32 server_header;
  ~LevelPieces();  // wipes
};

// Local = client pieces on the client, server pieces on the server.
Keys make_keys(const LevelPieces& pieces, Side side);

}  // namespace vusk::quib
