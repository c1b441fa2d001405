#pragma once
// ChaCha20-Poly1305 and raw ChaCha20 over OpenSSL, with the cipher state
// kept between calls so the per-packet cost is one nonce reset.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "vusk/common/bytes.hpp"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace vusk::quib::detail {

inline constexpr std::size_t kTagLen = 16;
using Nonce = std::array<std::uint8_t, 12>;
using Mask = std::array<std::uint8_t, 5>;

// One ChaCha20-Poly1305 key. The OpenSSL contexts wipe the key when freed.
class ChachaPoly {
 public:
  explicit ChachaPoly(const Bytes32& key);
  ~ChachaPoly();
  ChachaPoly(const ChachaPoly&) = delete;
  ChachaPoly& operator=(const ChachaPoly&) = delete;

  // Encrypts `in` (in.size() bytes) to `out` and writes the tag to `tag`.
  // `out` may equal `in.data()`.
  void seal(const Nonce& nonce, ByteSpan aad, ByteSpan in, std::uint8_t* out,
            std::uint8_t* tag) const;
  // Decrypts the pieces of `parts` in order into `out` (consecutive) and
  // checks `tag`. False when the tag does not verify.
  bool open(const Nonce& nonce, ByteSpan aad, std::span<const ByteSpan> parts,
            std::uint8_t* out, const std::uint8_t* tag) const;

 private:
  EVP_CIPHER_CTX* enc_;
  EVP_CIPHER_CTX* dec_;
};

// One ChaCha20 key used for header-protection masks.
class ChachaMask {
 public:
  explicit ChachaMask(const Bytes32& key);
  ~ChachaMask();
  ChachaMask(const ChachaMask&) = delete;
  ChachaMask& operator=(const ChachaMask&) = delete;

  // The first five keystream bytes of the block whose counter (little
  // endian) and nonce are the 16 sample bytes.
  Mask mask(const std::uint8_t* sample) const;

 private:
  EVP_CIPHER_CTX* ctx_;
};

// Random bytes from OpenSSL's generator; a failing generator stops the
// program (no key may be made without it).
void random_bytes(std::span<std::uint8_t> out);

}  // namespace vusk::quib::detail
