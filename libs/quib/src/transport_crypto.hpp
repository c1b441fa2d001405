#pragma once
// QUIB's packet and header protection in the shape ngtcp2's crypto
// callbacks expect. ngtcp2 masks only the packet-number bytes; QUIB masks
// four bytes whatever the packet-number length, so each AEAD handle also
// carries its level's header key and masks (or unmasks) the 4 - pnlen
// ciphertext bytes that follow a shorter packet number.

#include <ngtcp2/ngtcp2.h>

#include "chacha.hpp"
#include "vusk/common/bytes.hpp"
#include "vusk/quib/keys.hpp"

namespace vusk::quib::detail {

struct AeadHandle {
  AeadHandle(const Bytes32& packet_key, const Bytes32& header_key)
      : aead(packet_key), mask(header_key) {}
  ChachaPoly aead;
  ChachaMask mask;
};

// Crypto contexts of every level (ChaCha20-Poly1305, QUIB limits).
const ngtcp2_crypto_ctx& crypto_ctx();
// The Retry "AEAD": its encrypt returns the keyed-BLAKE3 Retry tag.
const ngtcp2_crypto_aead& retry_aead();

ngtcp2_crypto_aead_ctx make_aead_ctx(const Bytes32& packet_key, const Bytes32& header_key);
ngtcp2_crypto_cipher_ctx make_hp_ctx(const Bytes32& header_key);
void delete_aead_ctx(ngtcp2_crypto_aead_ctx& ctx);
void delete_hp_ctx(ngtcp2_crypto_cipher_ctx& ctx);

int encrypt(std::uint8_t* dest, const ngtcp2_crypto_aead* aead,
            const ngtcp2_crypto_aead_ctx* aead_ctx, const std::uint8_t* plaintext,
            std::size_t plaintextlen, const std::uint8_t* nonce, std::size_t noncelen,
            const std::uint8_t* aad, std::size_t aadlen);
int decrypt(std::uint8_t* dest, const ngtcp2_crypto_aead* aead,
            const ngtcp2_crypto_aead_ctx* aead_ctx, const std::uint8_t* ciphertext,
            std::size_t ciphertextlen, const std::uint8_t* nonce, std::size_t noncelen,
            const std::uint8_t* aad, std::size_t aadlen);
int hp_mask(std::uint8_t* dest, const ngtcp2_crypto_cipher* hp,
            const ngtcp2_crypto_cipher_ctx* hp_ctx, const std::uint8_t* sample);

}  // namespace vusk::quib::detail
