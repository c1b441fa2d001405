#pragma once
// Key-derivation context texts. They are constants of the formats: every
// program that derives the same value must use the same text, so they live
// here and nowhere else. Changing one breaks every stored signature or key
// derived with it.

#include <array>
#include <cstdint>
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

// QUIB handshake: expands the ECDH secret into the key block (19 bytes).
inline constexpr std::string_view kQuibHandshakeKeys = "VUSK quib handshake";
// QUIB: derives the next 1-RTT packet key and IV from the current key (21 bytes).
inline constexpr std::string_view kQuibKeyUpdate = "VUSK quib 1rtt update";
// QUIB exporter: stands in for a label that is not UTF-8 (11 bytes).
inline constexpr std::string_view kQuibDefaultExporter = "VUSK export";
// QUIB exporter label of the "Q#" session id (25 bytes).
inline constexpr std::string_view kQuibSessionId = "VUSK quib session id text";
// QUIB Initial keys from the client's first destination id (22 bytes).
inline constexpr std::string_view kQuibInitialKeys = "VUSK quib initial keys";
// QUIB address-validation token: per-token AEAD key (25 bytes).
inline constexpr std::string_view kQuibTokenAead = "VUSK quib token aead keys";
// QUIB listener: token master key from the repository key (27 bytes).
inline constexpr std::string_view kQuibTokenMaster = "VUSK quib token master keys";
// QUIB listener: stateless-reset key from the repository key (24 bytes).
inline constexpr std::string_view kQuibResetKey = "VUSK quib reset hmac key";

static_assert(kQuibHandshakeKeys.size() == 19);
static_assert(kQuibKeyUpdate.size() == 21);
static_assert(kQuibDefaultExporter.size() == 11);
static_assert(kQuibSessionId.size() == 25);
static_assert(kQuibInitialKeys.size() == 22);
static_assert(kQuibTokenAead.size() == 25);
static_assert(kQuibTokenMaster.size() == 27);
static_assert(kQuibResetKey.size() == 24);

// Argon2id parameters (memory in KiB, passes, lanes). The defaults are what
// a new repository records and what a client assumes when a greeting names
// none; both sides must agree or no password derives the same key.
struct PhcParams {
  std::uint32_t m = 12288;
  std::uint32_t t = 3;
  std::uint32_t p = 1;
  bool operator==(const PhcParams&) const = default;
};

// QUIB Retry integrity: the key of the keyed hash that tags Retry packets.
// A public protocol constant, like QUIC's own Retry key; not a secret.
inline constexpr std::array<std::uint8_t, 32> kQuibRetryTagKey = {
    0xac, 0xf3, 0x49, 0x19, 0xd1, 0x7f, 0xc8, 0xea, 0x7d, 0xe4, 0xbb,
    0xf3, 0xf6, 0x47, 0x6a, 0xa8, 0x73, 0xdc, 0xfb, 0x00, 0x05, 0x98,
    0x84, 0xc1, 0xe9, 0xce, 0x72, 0x6b, 0x4c, 0x92, 0xa2, 0x30};
static_assert(kRing2PasswordSalt.size() == 24);

}  // namespace vusk::kdf
