#pragma once
// Schnorr signatures over secp256k1 with x-only verification keys and
// even-y normalisation, every hash a BLAKE3 key derivation with a context
// of its own (vusk/common/kdf_contexts.hpp).
//
//   signing key       32 bytes, big-endian scalar d with 0 < d < n
//   verification key  32 bytes, x(d·G); d and n - d share it
//   signature         64 bytes, x(R) then s
//   message           always 32 bytes (the raw digest of a Plex)
//
// Test switch: when the environment variable
// _UNSAFE_VULNERABLE_VUS_VSB3_DETERMINISTIC_AUX_SEED is set to a non-empty
// UTF-8 text, signatures made without caller auxiliary bytes take them from
// a per-thread BLAKE3 chain starting at the hash of that text, so they
// repeat from run to run. Each thread reads the variable once, at its first
// such signature. Never set it outside tests.
//
// Every function may run on any thread at the same time.

#include <optional>

#include "vusk/common/bytes.hpp"
#include "vusk/vsb3/vsb3_error.hpp"

namespace vusk::vsb3 {

struct Signature {
  Bytes64 sig;               // x(R) ‖ s
  Bytes32 verification_key;  // of the signer
};

class KeyPair;

// Signs with a prepared key; see the overload taking signing key bytes.
Vsb3Result<Signature> schnorr_blake3_sign(const KeyPair& key, const Bytes32& message,
                                          const std::optional<Bytes32>& aux = std::nullopt);

// A signing key made ready for signing many messages: the scalar already
// normalised to an even-y point and its verification key computed, so each
// signature costs one point multiplication. Wipes its secret on destruction.
class KeyPair {
 public:
  // Fails with InvalidSecretKey when the bytes are 0 or not below n.
  static Vsb3Result<KeyPair> from_signing_key(const Bytes32& signing_key);

  const Bytes32& verification_key() const { return px_; }

  KeyPair(const KeyPair&) = default;
  KeyPair& operator=(const KeyPair&) = default;
  ~KeyPair();

 private:
  KeyPair() = default;
  friend Vsb3Result<Signature> schnorr_blake3_sign(const KeyPair&, const Bytes32&,
                                                   const std::optional<Bytes32>&);

  Bytes32 d_{};   // the scalar whose point has an even y
  Bytes32 px_{};  // x of that point
};

// A new random signing key from the operating system's random source.
Bytes32 generate_key();

// x(d·G); fails with InvalidSecretKey when the key is 0 or not below n.
Vsb3Result<Bytes32> get_verification_key(const Bytes32& signing_key);

// Signs a 32-byte message. `aux`, when given, replaces the random
// auxiliary bytes and makes the signature deterministic; all zeros are
// refused. Failures: InvalidSecretKey; InvalidInputSize "auxRand32 must not
// be all zeros"; CryptographicError "k0 == 0" or "Invalid challenge" (only
// when a hash output is not a usable scalar, practically never).
Vsb3Result<Signature> schnorr_blake3_sign(const Bytes32& signing_key, const Bytes32& message,
                                          const std::optional<Bytes32>& aux = std::nullopt);

// True when `sig` is a valid signature of `message` under `verification_key`.
bool schnorr_blake3_verify(const Bytes64& sig, const Bytes32& verification_key,
                           const Bytes32& message);

// A signing key derived deterministically from `secret`, with an even-y
// point. Fails with InvalidInputSize "secret must not be empty".
Vsb3Result<Bytes32> derive_key_from_secret(ByteSpan secret);

}  // namespace vusk::vsb3
