#pragma once
// Key-derivation context texts. They are constants of the formats: every
// program that derives the same value must use the same text, so they live
// here and nowhere else. Changing one breaks every stored signature or key
// derived with it.

#include <string_view>

namespace vusk::kdf {

// Signature scheme: masks the auxiliary bytes of a signature (13 bytes).
inline constexpr std::string_view kSignatureAux = "VUSK vsb3 aux";
// Signature scheme: derives the nonce (15 bytes).
inline constexpr std::string_view kSignatureNonce = "VUSK vsb3 nonce";
// Signature scheme: derives the challenge (19 bytes).
inline constexpr std::string_view kSignatureChallenge = "VUSK vsb3 challenge";
// Signature scheme: derives a signing key from a secret (19 bytes).
inline constexpr std::string_view kSecretToSigningKey = "VUSK vsb3 secretkey";

// Repository bootstrap and clients logging in with a password: derives the
// Argon2id salt from "<ring1>/" and the repository key (18 bytes).
inline constexpr std::string_view kPasswordSalt = "VUSK password salt";
// ring2 members known by password: derives the Argon2id salt from the
// credential text "<group>/<user>|<password>" (24 bytes).
inline constexpr std::string_view kRing2PasswordSalt = "VUSK ring2 password salt";

static_assert(kSignatureAux.size() == 13);
static_assert(kSignatureNonce.size() == 15);
static_assert(kSignatureChallenge.size() == 19);
static_assert(kSecretToSigningKey.size() == 19);
static_assert(kPasswordSalt.size() == 18);
static_assert(kRing2PasswordSalt.size() == 24);

}  // namespace vusk::kdf
