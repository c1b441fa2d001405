/*
 * Adapts QUIB's ChaCha20-Poly1305 packet protection and four-byte header mask to ngtcp2's crypto
 * callbacks. ngtcp2 holds one static context whose native handles are marker addresses. The real
 * keys live in heap AeadHandle and ChachaMask objects from make_aead_ctx and make_hp_ctx, which
 * must be freed with the matching delete function. encrypt seals and then masks the ciphertext
 * bytes after a packet number shorter than four bytes; decrypt unmasks them before opening. When
 * the AEAD's handle is the Retry marker, encrypt writes the Retry tag instead.
 */
#include "transport_crypto.hpp"

#include <cstring>
#include <vector>

#include "vusk/quib/initial.hpp"

namespace vusk::quib::detail {
namespace {

// Markers only: the real key state sits in the per-key contexts.
int chacha_marker;
int retry_marker;

// The handle addresses only let encrypt tell this context apart from retry_aead(); the AEAD and
// header protection share one marker because neither is dereferenced.
ngtcp2_crypto_ctx build_ctx() {
  ngtcp2_crypto_ctx ctx{};
  ctx.aead.native_handle = &chacha_marker;
  ctx.aead.max_overhead = kTagLen;
  ctx.hp.native_handle = &chacha_marker;
  ctx.max_encryption = kConfidentialityLimit;
  ctx.max_decryption_failure = kIntegrityLimit;
  return ctx;
}

// Reads n.size() bytes from nonce; encrypt and decrypt reach it only after checking noncelen ==
// 12.
Nonce nonce_of(const std::uint8_t* nonce) {
  Nonce n;
  std::memcpy(n.data(), nonce, n.size());
  return n;
}

// The low two bits of the first header byte hold packet-number length minus one. For example 0x41
// gives pnlen 2, so two ciphertext bytes are also masked; pnlen 4 gives 0.
std::size_t extra_masked(const std::uint8_t* aad) {
  return 4 - (static_cast<std::size_t>(aad[0] & 0x03) + 1);
}

}  // namespace

// A function-local static, built once on first use and shared by every encryption level.
const ngtcp2_crypto_ctx& crypto_ctx() {
  static const ngtcp2_crypto_ctx ctx = build_ctx();
  return ctx;
}

// Its handle is retry_marker, the first thing encrypt checks.
const ngtcp2_crypto_aead& retry_aead() {
  static const ngtcp2_crypto_aead aead{&retry_marker, kTagLen};
  return aead;
}

// The returned context owns the new handle until delete_aead_ctx; the delete functions cast to
// different types, so the two kinds of context must not be swapped.
ngtcp2_crypto_aead_ctx make_aead_ctx(const Bytes32& packet_key, const Bytes32& header_key) {
  return ngtcp2_crypto_aead_ctx{new AeadHandle(packet_key, header_key)};
}

ngtcp2_crypto_cipher_ctx make_hp_ctx(const Bytes32& header_key) {
  return ngtcp2_crypto_cipher_ctx{new ChachaMask(header_key)};
}

// Nulling the handle makes a repeated delete harmless and makes encrypt and decrypt refuse the
// context.
void delete_aead_ctx(ngtcp2_crypto_aead_ctx& ctx) {
  delete static_cast<AeadHandle*>(ctx.native_handle);
  ctx.native_handle = nullptr;
}

void delete_hp_ctx(ngtcp2_crypto_cipher_ctx& ctx) {
  delete static_cast<ChachaMask*>(ctx.native_handle);
  ctx.native_handle = nullptr;
}

int encrypt(std::uint8_t* dest, const ngtcp2_crypto_aead* aead,
            const ngtcp2_crypto_aead_ctx* aead_ctx, const std::uint8_t* plaintext,
            std::size_t plaintextlen, const std::uint8_t* nonce, std::size_t noncelen,
            const std::uint8_t* aad, std::size_t aadlen) {
  // Only the Retry tag is written to dest and plaintext is ignored. With aad[0] = 8, the odcid is
  // aad[1..8] and the packet is everything after it.
  if (aead->native_handle == &retry_marker) {
    // ngtcp2's associated data already is len(odcid) | odcid | Retry packet.
    const std::uint8_t odcid_len = aad[0];
    const RetryTag tag = retry_tag({aad + 1, odcid_len}, {aad + 1 + odcid_len, aadlen - 1 - odcid_len});
    std::memcpy(dest, tag.data(), tag.size());
    return 0;
  }
  // An empty aad is refused because extra_masked reads aad[0].
  if (aead_ctx == nullptr || aead_ctx->native_handle == nullptr || noncelen != 12 || aadlen == 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  const auto* handle = static_cast<const AeadHandle*>(aead_ctx->native_handle);
  // The sealed body goes to dest and the tag follows it at dest + plaintextlen.
  handle->aead.seal(nonce_of(nonce), {aad, aadlen}, {plaintext, plaintextlen}, dest,
                    dest + plaintextlen);
  const std::size_t extra = extra_masked(aad);
  const std::size_t sealed = plaintextlen + kTagLen;
  // The sample starts extra bytes into the ciphertext, four bytes past the packet-number start.
  // Mask byte 0 covers the first byte and bytes 1..pnlen the packet number (ngtcp2 applies these
  // through hp_mask), so the extra bytes use m[1+pnlen+i]. For pnlen 1, dest[0..2] are XORed with
  // m[2..4].
  if (extra > 0 && sealed >= extra + kSampleLen) {
    const Mask m = handle->mask.mask(dest + extra);
    const std::size_t pnlen = 4 - extra;
    for (std::size_t i = 0; i < extra; ++i) dest[i] ^= m[1 + pnlen + i];
  }
  return 0;
}

int decrypt(std::uint8_t* dest, const ngtcp2_crypto_aead*,
            const ngtcp2_crypto_aead_ctx* aead_ctx, const std::uint8_t* ciphertext,
            std::size_t ciphertextlen, const std::uint8_t* nonce, std::size_t noncelen,
            const std::uint8_t* aad, std::size_t aadlen) {
  if (aead_ctx == nullptr || aead_ctx->native_handle == nullptr || noncelen != 12 || aadlen == 0 ||
      ciphertextlen < kTagLen)
    return NGTCP2_ERR_DECRYPT;
  const auto* handle = static_cast<const AeadHandle*>(aead_ctx->native_handle);
  const std::size_t extra = extra_masked(aad);
  // Guarantees the sample read at ciphertext + extra stays within the input.
  if (ciphertextlen < extra + kSampleLen) return NGTCP2_ERR_DECRYPT;
  // The input stays as it was whatever happens: ngtcp2 may try another
  // key on the same bytes.
  std::vector<std::uint8_t> copy;
  // Opening writes dest, so in-place input is copied first and restored on failure; a later key
  // can then retry on the original bytes.
  if (dest == ciphertext) {
    copy.assign(ciphertext, ciphertext + ciphertextlen);
    ciphertext = copy.data();
  }
  std::uint8_t head[3] = {};
  // The sample comes from the still-masked ciphertext, matching encrypt, which takes it before
  // masking only the bytes in front of it.
  const Mask m = handle->mask.mask(ciphertext + extra);
  const std::size_t pnlen = 4 - extra;
  for (std::size_t i = 0; i < extra; ++i) head[i] = ciphertext[i] ^ m[1 + pnlen + i];
  const std::size_t body = ciphertextlen - kTagLen;
  // open sees the unmasked head followed by the rest of the body, with the tag read from
  // ciphertext + body.
  const ByteSpan parts[2] = {{head, extra}, {ciphertext + extra, body - extra}};
  if (!handle->aead.open(nonce_of(nonce), {aad, aadlen}, parts, dest, ciphertext + body)) {
    if (!copy.empty()) std::memcpy(dest, copy.data(), copy.size());
    return NGTCP2_ERR_DECRYPT;
  }
  return 0;
}

int hp_mask(std::uint8_t* dest, const ngtcp2_crypto_cipher*, const ngtcp2_crypto_cipher_ctx* hp_ctx,
            const std::uint8_t* sample) {
  if (hp_ctx == nullptr || hp_ctx->native_handle == nullptr) return NGTCP2_ERR_CALLBACK_FAILURE;
  const Mask m = static_cast<const ChachaMask*>(hp_ctx->native_handle)->mask(sample);
  // Copies the whole mask into dest.
  std::memcpy(dest, m.data(), m.size());
  return 0;
}

}  // namespace vusk::quib::detail
