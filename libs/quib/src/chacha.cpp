/*
 * Wraps OpenSSL EVP contexts for ChaCha20-Poly1305 sealing and opening, and for raw ChaCha20
 * header-protection masks. Each object sets cipher and key once when it is built and resets only
 * the nonce on each call. Setup, sealing, masking and random-source failures abort the process.
 * Only a failed tag check in open is reported to the caller.
 */
#include "chacha.hpp"

#include <cstdio>
#include <cstdlib>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace vusk::quib::detail {
namespace {

// Used where no error path exists: a context that cannot be set up, or a seal that fails, leaves
// nothing valid to return.
[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "fatal: %s\n", what);
  std::abort();
}

// Fixes cipher, key and direction now with no IV. The per-call inits then pass only the IV, and
// the key stays set.
EVP_CIPHER_CTX* make_ctx(const EVP_CIPHER* cipher, const Bytes32& key, int enc) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr || EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), nullptr, enc) != 1)
    die("cannot set up a ChaCha20 context");
  return ctx;
}

}  // namespace

ChachaPoly::ChachaPoly(const Bytes32& key)
    : enc_(make_ctx(EVP_chacha20_poly1305(), key, 1)),
      dec_(make_ctx(EVP_chacha20_poly1305(), key, 0)) {}

ChachaPoly::~ChachaPoly() {
  EVP_CIPHER_CTX_free(enc_);
  EVP_CIPHER_CTX_free(dec_);
}

void ChachaPoly::seal(const Nonce& nonce, ByteSpan aad, ByteSpan in, std::uint8_t* out,
                      std::uint8_t* tag) const {
  int len = 0;
  // Empty AAD or empty input skips its update call. Final emits nothing for this stream cipher,
  // and out + in.size() keeps its pointer at the end of the output. The tag can be read only after
  // Final.
  if (EVP_CipherInit_ex(enc_, nullptr, nullptr, nullptr, nonce.data(), 1) != 1 ||
      (!aad.empty() &&
       EVP_CipherUpdate(enc_, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) ||
      (!in.empty() &&
       EVP_CipherUpdate(enc_, out, &len, in.data(), static_cast<int>(in.size())) != 1) ||
      EVP_CipherFinal_ex(enc_, out + in.size(), &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(enc_, EVP_CTRL_AEAD_GET_TAG, kTagLen, tag) != 1)
    die("ChaCha20-Poly1305 sealing failed");
}

bool ChachaPoly::open(const Nonce& nonce, ByteSpan aad, std::span<const ByteSpan> parts,
                      std::uint8_t* out, const std::uint8_t* tag) const {
  int len = 0;
  // Each nonempty part is decrypted to the next position in out, so the plaintext is contiguous
  // even when the ciphertext comes in pieces. The expected tag must be set before Final, and Final
  // fails on a mismatch.
  if (EVP_CipherInit_ex(dec_, nullptr, nullptr, nullptr, nonce.data(), 0) != 1) return false;
  if (!aad.empty() &&
      EVP_CipherUpdate(dec_, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
    return false;
  std::size_t at = 0;
  for (ByteSpan part : parts) {
    if (part.empty()) continue;
    if (EVP_CipherUpdate(dec_, out + at, &len, part.data(), static_cast<int>(part.size())) != 1)
      return false;
    at += part.size();
  }
  if (EVP_CIPHER_CTX_ctrl(dec_, EVP_CTRL_AEAD_SET_TAG, kTagLen,
                          const_cast<std::uint8_t*>(tag)) != 1)
    return false;
  return EVP_CipherFinal_ex(dec_, out + at, &len) == 1;
}

ChachaMask::ChachaMask(const Bytes32& key) : ctx_(make_ctx(EVP_chacha20(), key, 1)) {}

ChachaMask::~ChachaMask() { EVP_CIPHER_CTX_free(ctx_); }

Mask ChachaMask::mask(const std::uint8_t* sample) const {
  // OpenSSL's 16-byte ChaCha20 IV is exactly counter (LE) then nonce.
  static constexpr std::uint8_t kZeros[5] = {};
  Mask out{};
  int len = 0;
  // The sample serves as the whole 16-byte IV. Encrypting five zero bytes returns the first five
  // keystream bytes unchanged.
  if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, sample, 1) != 1 ||
      EVP_CipherUpdate(ctx_, out.data(), &len, kZeros, sizeof kZeros) != 1)
    die("ChaCha20 mask failed");
  return out;
}

// Aborts rather than return without filling out.
void random_bytes(std::span<std::uint8_t> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1)
    die("the random source failed");
}

}  // namespace vusk::quib::detail
