/*
 * Tests the BLAKE3-based Schnorr scheme over secp256k1 through its public calls: key derivation
 * and generation, signing with and without caller aux bytes, verification, and the prepared
 * KeyPair. Helpers call libsecp256k1 directly, each with its own short-lived context, so expected
 * values come from outside the code under test. Signing normalises the key to its even-y point, so
 * a key and its negation share one x-only verification key and, given the same aux bytes, one
 * signature. The by-hand test rebuilds a signature from the KDF contexts to fix the 64-byte
 * format: R's x followed by s.
 */
#include "vusk/vsb3/schnorr.hpp"

#include <gtest/gtest.h>
#include <secp256k1.h>

#include <random>

#include "vusk/common/kdf_contexts.hpp"
#include "vusk/vsb3/blake3.hpp"

namespace vusk::vsb3 {
namespace {

// kN and kN + 1 are refused as signing keys while kN − 1 is accepted, and kN also serves as an
// out-of-range s half.
constexpr Bytes32 kN = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                        0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xBA, 0xAE, 0xDC, 0xE6, 0xAF, 0x48,
                        0xA0, 0x3B, 0xBF, 0xD2, 0x5E, 0x8C, 0xD0, 0x36, 0x41, 0x41};
// Used, together with kP + 1, as an out-of-range r half and as an out-of-range verification key.
constexpr Bytes32 kP = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFC, 0x2F};

// Big-endian value + small.
Bytes32 plus(Bytes32 value, unsigned small) {
  // Adds from the last byte toward the first and stops once no carry is left. For example, a last
  // byte of 0xFF plus 1 becomes 0x00 and carries 1 into the byte before it; a carry past byte 0 is
  // dropped.
  unsigned carry = small;
  for (int i = 31; i >= 0 && carry != 0; --i) {
    const unsigned sum = value[i] + carry;
    value[i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  return value;
}

// n − d, through an independent path: libsecp256k1's negation.
Bytes32 negate(Bytes32 d) {
  // Negation needs no precomputed tables, so a context created with SECP256K1_CONTEXT_NONE is
  // enough.
  secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  EXPECT_TRUE(secp256k1_ec_seckey_negate(ctx, d.data()));
  secp256k1_context_destroy(ctx);
  return d;
}

// The compressed encoding of d·G as libsecp256k1 gives it.
std::array<std::uint8_t, 33> full_point(const Bytes32& d) {
  secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  secp256k1_pubkey point;
  EXPECT_TRUE(secp256k1_ec_pubkey_create(ctx, &point, d.data()));
  std::array<std::uint8_t, 33> out;
  std::size_t size = out.size();
  // The compressed form is a parity byte, 0x02 for even y or 0x03 for odd y, followed by the
  // 32-byte x. Tests read byte 0 for parity and bytes 1 to 32 for x.
  secp256k1_ec_pubkey_serialize(ctx, out.data(), &size, &point, SECP256K1_EC_COMPRESSED);
  secp256k1_context_destroy(ctx);
  return out;
}

Bytes32 message_of(std::string_view text) { return blake3_hash(text); }

TEST(Schnorr, SignatureVerifiesAndEveryBitFlipFails) {
  const Bytes32 key = generate_key();
  const Bytes32 message = message_of("a plex digest");
  auto signed_ = schnorr_blake3_sign(key, message);
  ASSERT_TRUE(signed_);
  const Bytes64 sig = signed_->sig;
  const Bytes32 vk = signed_->verification_key;
  EXPECT_EQ(vk, get_verification_key(key).value());
  ASSERT_TRUE(schnorr_blake3_verify(sig, vk, message));

  // Each of the 512 signature bits, and then each of the 256 key and message bits, is flipped
  // alone, and every such change must make verification fail.
  for (std::size_t bit = 0; bit < sig.size() * 8; ++bit) {
    Bytes64 bad = sig;
    bad[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    EXPECT_FALSE(schnorr_blake3_verify(bad, vk, message)) << "signature bit " << bit;
  }
  for (std::size_t bit = 0; bit < 256; ++bit) {
    Bytes32 bad_vk = vk;
    bad_vk[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    EXPECT_FALSE(schnorr_blake3_verify(sig, bad_vk, message)) << "key bit " << bit;
    Bytes32 bad_message = message;
    bad_message[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    EXPECT_FALSE(schnorr_blake3_verify(sig, vk, bad_message)) << "message bit " << bit;
  }
}

TEST(Schnorr, ManyRandomKeysSignAndVerify) {
  for (int i = 0; i < 200; ++i) {
    const Bytes32 key = generate_key();
    const Bytes32 message = message_of(std::to_string(i));
    auto signed_ = schnorr_blake3_sign(key, message);
    ASSERT_TRUE(signed_);
    EXPECT_TRUE(schnorr_blake3_verify(signed_->sig, signed_->verification_key, message)) << i;
    // Also binds the signature to its message: the next index's digest must fail.
    EXPECT_FALSE(schnorr_blake3_verify(signed_->sig, signed_->verification_key,
                                       message_of(std::to_string(i + 1))));
  }
}

TEST(Schnorr, KeyAndItsNegationShareVerificationKey) {
  for (int i = 0; i < 20; ++i) {
    const Bytes32 d = generate_key();
    const Bytes32 negated = negate(d);
    auto vk = get_verification_key(d);
    ASSERT_TRUE(vk);
    EXPECT_EQ(get_verification_key(negated).value(), *vk);
    const Bytes32 message = message_of("shared");
    Bytes32 aux{};
    aux[5] = 9;
    // Fixed aux bytes remove the randomness, so the signatures from d and from its negation can be
    // compared byte for byte.
    auto a = schnorr_blake3_sign(d, message, aux);
    auto b = schnorr_blake3_sign(negated, message, aux);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->verification_key, *vk);
    EXPECT_EQ(b->verification_key, *vk);
    // Both normalise to the same even-y scalar, so even the signatures agree.
    EXPECT_EQ(a->sig, b->sig);
    EXPECT_TRUE(schnorr_blake3_verify(a->sig, *vk, message));
    EXPECT_TRUE(schnorr_blake3_verify(b->sig, *vk, message));
  }
}

TEST(Schnorr, InvalidSigningKeysAreRefused) {
  Bytes32 all_ones;
  all_ones.fill(0xFF);
  // Zero, kN, kN + 1 and all ones must each be refused by every entry point with the
  // InvalidSecretKey kind.
  const Bytes32 refused[] = {Bytes32{}, kN, plus(kN, 1), all_ones};
  for (const auto& key : refused) {
    auto vk = get_verification_key(key);
    ASSERT_FALSE(vk);
    EXPECT_EQ(vk.error().to_string(), "Invalid secret key");
    auto sig = schnorr_blake3_sign(key, Bytes32{});
    ASSERT_FALSE(sig);
    EXPECT_EQ(sig.error().kind(), Vsb3Error::Kind::InvalidSecretKey);
    // The key is checked before the auxiliary bytes.
    auto with_zero_aux = schnorr_blake3_sign(key, Bytes32{}, Bytes32{});
    ASSERT_FALSE(with_zero_aux);
    EXPECT_EQ(with_zero_aux.error().kind(), Vsb3Error::Kind::InvalidSecretKey);
    EXPECT_FALSE(KeyPair::from_signing_key(key));
  }
  // The largest valid key, n − 1, is accepted.
  Bytes32 largest = kN;
  // Subtracting 1 from the last byte alone gives kN − 1 because that byte is nonzero, so there is
  // no borrow.
  largest[31] -= 1;
  EXPECT_TRUE(get_verification_key(largest));
  auto one = Bytes32{};
  one[31] = 1;
  auto signed_ = schnorr_blake3_sign(largest, message_of("edge"));
  ASSERT_TRUE(signed_);
  // n − 1 = −1, whose point is −G; x(−G) = x(G).
  EXPECT_EQ(signed_->verification_key, get_verification_key(one).value());
  EXPECT_TRUE(schnorr_blake3_verify(signed_->sig, signed_->verification_key, message_of("edge")));
}

TEST(Schnorr, CallerAuxBytes) {
  const Bytes32 key = generate_key();
  const Bytes32 message = message_of("aux");
  // An all-zero caller aux is refused with an error rather than treated as a request for random
  // aux.
  auto zero = schnorr_blake3_sign(key, message, Bytes32{});
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().to_string(), "Invalid input size: auxRand32 must not be all zeros");

  Bytes32 aux{};
  aux[31] = 1;
  auto a = schnorr_blake3_sign(key, message, aux);
  auto b = schnorr_blake3_sign(key, message, aux);
  ASSERT_TRUE(a && b);
  // The same key, message and aux give the same signature; changing aux's top bit gives a
  // different signature that still verifies.
  EXPECT_EQ(a->sig, b->sig);
  aux[0] = 0x80;
  auto c = schnorr_blake3_sign(key, message, aux);
  ASSERT_TRUE(c);
  EXPECT_NE(a->sig, c->sig);
  EXPECT_TRUE(schnorr_blake3_verify(c->sig, c->verification_key, message));

  // Without aux bytes, two signatures of one message differ.
  auto r1 = schnorr_blake3_sign(key, message);
  // Without caller aux, fresh bytes are drawn on each call, so the two signatures must differ.
  auto r2 = schnorr_blake3_sign(key, message);
  ASSERT_TRUE(r1 && r2);
  EXPECT_NE(r1->sig, r2->sig);
}

// Recomputes a signature step by step from the scheme's definition, with
// libsecp256k1 as the only arithmetic, to pin down the byte format.
TEST(Schnorr, MatchesTheSchemeComputedByHand) {
  secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  const Bytes32 message = message_of("by hand");
  Bytes32 aux;
  aux.fill(0x42);
  for (int i = 0; i < 10; ++i) {
    Bytes32 d = generate_key();
    auto signed_ = schnorr_blake3_sign(d, message, aux);
    ASSERT_TRUE(signed_);

    // Mirrors the signer: d is negated when its point has odd y, and px is taken from the point's
    // x bytes.
    if (full_point(d)[0] == 0x03) {
      ASSERT_TRUE(secp256k1_ec_seckey_negate(ctx, d.data()));
    }
    const auto p = full_point(d);
    Bytes32 px;
    std::copy(p.begin() + 1, p.end(), px.begin());
    // The aux bytes pass through the aux KDF context and are XORed with the normalised d; the
    // result t then feeds the nonce KDF together with px and the message, in that order.
    Bytes32 t = blake3_derive_key(kdf::kSignatureAux, aux);
    for (std::size_t j = 0; j < 32; ++j) t[j] ^= d[j];
    Bytes32 k = Blake3Hasher::derive_key(kdf::kSignatureNonce)
                    .update(t).update(px).update(message).finalize();
    // The nonce gets the same even-y normalisation, so R has even y and only its x needs to be
    // stored.
    if (full_point(k)[0] == 0x03) {
      ASSERT_TRUE(secp256k1_ec_seckey_negate(ctx, k.data()));
    }
    const auto r = full_point(k);
    Bytes32 rx;
    std::copy(r.begin() + 1, r.end(), rx.begin());
    const Bytes32 e = Blake3Hasher::derive_key(kdf::kSignatureChallenge)
                          .update(rx).update(px).update(message).finalize();
    // The challenge e hashes R's x, px and the message; s is then d·e + k, reduced by the
    // library's tweak calls.
    Bytes32 s = d;
    ASSERT_TRUE(secp256k1_ec_seckey_tweak_mul(ctx, s.data(), e.data()));
    ASSERT_TRUE(secp256k1_ec_seckey_tweak_add(ctx, s.data(), k.data()));

    EXPECT_EQ(signed_->verification_key, px);
    // Signature bytes 0 to 31 must be R's x and bytes 32 to 63 must be s.
    EXPECT_TRUE(std::equal(rx.begin(), rx.end(), signed_->sig.begin()));
    EXPECT_TRUE(std::equal(s.begin(), s.end(), signed_->sig.begin() + 32));
  }
  secp256k1_context_destroy(ctx);
}

TEST(Schnorr, OutOfRangeSignatureHalvesAreFalse) {
  const Bytes32 key = generate_key();
  const Bytes32 message = message_of("range");
  auto signed_ = schnorr_blake3_sign(key, message);
  ASSERT_TRUE(signed_);
  Bytes32 all_ones;
  all_ones.fill(0xFF);
  // s halves at or above kN must be rejected, not reduced.
  for (const Bytes32& s : {kN, plus(kN, 1), all_ones}) {
    Bytes64 bad = signed_->sig;
    std::copy(s.begin(), s.end(), bad.begin() + 32);
    EXPECT_FALSE(schnorr_blake3_verify(bad, signed_->verification_key, message));
  }
  for (const Bytes32& r : {kP, plus(kP, 1), all_ones}) {
    Bytes64 bad = signed_->sig;
    std::copy(r.begin(), r.end(), bad.begin());
    EXPECT_FALSE(schnorr_blake3_verify(bad, signed_->verification_key, message));
  }
  // Verification keys without a curve point, or beyond p, are false too.
  for (const Bytes32& vk : {Bytes32{}, kP, all_ones}) {
    EXPECT_FALSE(schnorr_blake3_verify(signed_->sig, vk, message));
  }
  EXPECT_FALSE(schnorr_blake3_verify(Bytes64{}, signed_->verification_key, message));
}

TEST(Schnorr, PreparedKeySignsLikeKeyBytes) {
  const Bytes32 key = generate_key();
  auto prepared = KeyPair::from_signing_key(key);
  ASSERT_TRUE(prepared);
  // A KeyPair built once must give the same verification key as passing the key bytes, and with
  // equal aux the same signature.
  EXPECT_EQ(prepared->verification_key(), get_verification_key(key).value());
  for (int i = 0; i < 10; ++i) {
    const Bytes32 message = message_of("prepared " + std::to_string(i));
    Bytes32 aux;
    aux.fill(static_cast<std::uint8_t>(i + 1));
    auto a = schnorr_blake3_sign(*prepared, message, aux);
    auto b = schnorr_blake3_sign(key, message, aux);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->sig, b->sig);
    EXPECT_EQ(a->verification_key, b->verification_key);
    auto random_aux = schnorr_blake3_sign(*prepared, message);
    ASSERT_TRUE(random_aux);
    EXPECT_TRUE(schnorr_blake3_verify(random_aux->sig, prepared->verification_key(), message));
  }
}

TEST(Schnorr, DeriveKeyFromSecret) {
  // An empty secret yields an error, never a key.
  auto empty = derive_key_from_secret({});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().to_string(), "Invalid input size: secret must not be empty");

  for (const std::string_view secret : {"x", "correct horse battery staple", "quaz"}) {
    auto a = derive_key_from_secret(as_bytes(secret));
    auto b = derive_key_from_secret(as_bytes(secret));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
    // Derived keys are normalised, so their point's compressed prefix is 0x02, meaning even y.
    EXPECT_EQ(full_point(*a)[0], 0x02) << secret;
    // The key is the first block of the derivation's output, or its negation.
    const Bytes32 first = blake3_derive_key(kdf::kSecretToSigningKey, as_bytes(secret));
    // The derived key is the first KDF block under kSecretToSigningKey, or its negation when that
    // block's point has odd y.
    EXPECT_TRUE(*a == first || *a == negate(first));
    auto signed_ = schnorr_blake3_sign(*a, message_of(secret));
    ASSERT_TRUE(signed_);
    EXPECT_TRUE(schnorr_blake3_verify(signed_->sig, signed_->verification_key, message_of(secret)));
  }
  EXPECT_NE(derive_key_from_secret(as_bytes("a")).value(),
            derive_key_from_secret(as_bytes("b")).value());
  // Many secrets: every derived point has an even y.
  for (int i = 0; i < 64; ++i) {
    const std::string secret = "secret " + std::to_string(i);
    EXPECT_EQ(full_point(derive_key_from_secret(as_bytes(secret)).value())[0], 0x02) << secret;
  }
}

TEST(Schnorr, GeneratedKeysAreValidAndDistinct) {
  const Bytes32 a = generate_key();
  const Bytes32 b = generate_key();
  // Two fresh keys must differ, which shows generate_key draws new randomness each call; both must
  // also be valid.
  EXPECT_NE(a, b);
  EXPECT_TRUE(get_verification_key(a));
  EXPECT_TRUE(get_verification_key(b));
}

}  // namespace
}  // namespace vusk::vsb3
