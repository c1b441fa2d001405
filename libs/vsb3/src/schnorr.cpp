#include "vusk/vsb3/schnorr.hpp"
#include "vusk/common/secret.hpp"

#include <algorithm>

#include "aux_source.hpp"
#include "challenge_point.hpp"
#include "os_random.hpp"
#include "secp.hpp"
#include "vusk/common/kdf_contexts.hpp"
#include "vusk/vsb3/blake3.hpp"

namespace vusk::vsb3 {
namespace {

using detail::CompressedPoint;
using detail::secp_context;

// For a scalar 0 < k < n: replaces k by whichever of k and n − k has a point
// with an even y, and returns that point's x. No value when k is 0 or not
// below n. The choice runs without branching on secret data.
std::optional<Bytes32> normalise_to_even_y(Bytes32& scalar) {
  const secp256k1_context* ctx = secp_context();
  secp256k1_pubkey point;
  if (!secp256k1_ec_pubkey_create(ctx, &point, scalar.data())) return std::nullopt;
  const CompressedPoint encoded = detail::serialize(point);

  Bytes32 negated = scalar;
  const int negated_ok = secp256k1_ec_seckey_negate(ctx, negated.data());
  const auto mask = static_cast<std::uint8_t>(-(encoded[0] & 1));
  for (std::size_t i = 0; i < scalar.size(); ++i)
    scalar[i] = static_cast<std::uint8_t>(scalar[i] ^ ((scalar[i] ^ negated[i]) & mask));
  wipe_memory(negated.data(), negated.size());
  if (!negated_ok) return std::nullopt;  // cannot happen for a valid scalar

  Bytes32 x;
  std::copy(encoded.begin() + 1, encoded.end(), x.begin());
  return x;
}

Bytes32 hash3(std::string_view context, ByteSpan a, ByteSpan b, ByteSpan c) {
  return Blake3Hasher::derive_key(context).update(a).update(b).update(c).finalize();
}

// Wipes a secret on every way out of a scope.
struct Wiper {
  Bytes32& secret;
  ~Wiper() { wipe_memory(secret.data(), secret.size()); }
};

}  // namespace

KeyPair::~KeyPair() { wipe_memory(d_.data(), d_.size()); }

Vsb3Result<KeyPair> KeyPair::from_signing_key(const Bytes32& signing_key) {
  KeyPair key;
  key.d_ = signing_key;
  auto px = normalise_to_even_y(key.d_);
  if (!px) return Unexpected(Vsb3Error::invalid_secret_key());
  key.px_ = *px;
  return key;
}

Bytes32 generate_key() {
  Bytes32 key;
  do {
    detail::os_random(key);
  } while (!secp256k1_ec_seckey_verify(secp_context(), key.data()));
  return key;
}

Vsb3Result<Bytes32> get_verification_key(const Bytes32& signing_key) {
  secp256k1_pubkey point;
  if (!secp256k1_ec_pubkey_create(secp_context(), &point, signing_key.data()))
    return Unexpected(Vsb3Error::invalid_secret_key());
  const CompressedPoint encoded = detail::serialize(point);
  Bytes32 x;
  std::copy(encoded.begin() + 1, encoded.end(), x.begin());
  return x;
}

Vsb3Result<Signature> schnorr_blake3_sign(const KeyPair& key, const Bytes32& message,
                                          const std::optional<Bytes32>& aux) {
  Bytes32 a;
  if (aux) {
    if (detail::is_zero(*aux))
      return Unexpected(Vsb3Error::invalid_input_size("auxRand32 must not be all zeros"));
    a = *aux;
  } else {
    a = detail::next_default_aux();
  }

  // t = d XOR H_aux(A); the nonce is H_nonce(t ‖ px ‖ message).
  Bytes32 t = blake3_derive_key(kdf::kSignatureAux, a);
  Wiper t_wiper{t};
  for (std::size_t i = 0; i < t.size(); ++i) t[i] ^= key.d_[i];
  Bytes32 k = hash3(kdf::kSignatureNonce, t, key.px_, message);
  Wiper k_wiper{k};
  // No reduction modulo n: an out-of-range nonce is refused.
  const auto rx = normalise_to_even_y(k);
  if (!rx) return Unexpected(Vsb3Error::cryptographic_error("k0 == 0"));

  const Bytes32 e = hash3(kdf::kSignatureChallenge, *rx, key.px_, message);
  if (!detail::less_than(e.data(), detail::kOrder))
    return Unexpected(Vsb3Error::cryptographic_error("Invalid challenge"));

  // s = k + e·d mod n, in the constant-time secret-key arithmetic.
  const secp256k1_context* ctx = secp_context();
  Signature result;
  std::copy(rx->begin(), rx->end(), result.sig.begin());
  std::uint8_t* s = result.sig.data() + 32;
  if (detail::is_zero(e)) {
    std::copy(k.begin(), k.end(), s);
  } else {
    std::copy(key.d_.begin(), key.d_.end(), s);
    if (!secp256k1_ec_seckey_tweak_mul(ctx, s, e.data())) {
      wipe_memory(s, 32);
      return Unexpected(Vsb3Error::cryptographic_error("Invalid challenge"));
    }
    // Fails only when the sum is 0 (e·d = −k): then s is 0.
    if (!secp256k1_ec_seckey_tweak_add(ctx, s, k.data())) std::fill(s, s + 32, 0);
  }
  result.verification_key = key.px_;
  return result;
}

Vsb3Result<Signature> schnorr_blake3_sign(const Bytes32& signing_key, const Bytes32& message,
                                          const std::optional<Bytes32>& aux) {
  auto key = KeyPair::from_signing_key(signing_key);
  if (!key) return Unexpected(std::move(key).error());
  return schnorr_blake3_sign(*key, message, aux);
}

bool schnorr_blake3_verify(const Bytes64& sig, const Bytes32& verification_key,
                           const Bytes32& message) {
  const std::uint8_t* r = sig.data();
  Bytes32 s;
  std::copy(sig.begin() + 32, sig.end(), s.begin());
  if (!detail::less_than(s.data(), detail::kOrder)) return false;
  if (!detail::less_than(r, detail::kFieldPrime)) return false;

  const Bytes32 e =
      hash3(kdf::kSignatureChallenge, ByteSpan(r, 32), verification_key, message);
  if (!detail::less_than(e.data(), detail::kOrder)) return false;

  // No value when the key has no lift or R is infinity.
  const auto point = detail::challenge_point(s, e, verification_key);
  if (!point) return false;
  return (*point)[0] == 0x02 && std::equal(point->begin() + 1, point->end(), r);
}

Vsb3Result<Bytes32> derive_key_from_secret(ByteSpan secret) {
  if (secret.empty())
    return Unexpected(Vsb3Error::invalid_input_size("secret must not be empty"));
  Blake3Xof stream = Blake3Hasher::derive_key(kdf::kSecretToSigningKey).update(secret).xof();
  Bytes32 key;
  // Each 32-byte block out of range (about 2⁻¹²⁸) is skipped for the next.
  for (;;) {
    stream.read(key);
    if (normalise_to_even_y(key)) return key;
  }
}

}  // namespace vusk::vsb3
