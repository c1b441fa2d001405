/*
 * Derives password-based secrets and builds one-off signed requests. derive_password_token is the
 * base: it derives a 32-byte key from the salt input under a label with BLAKE3, uses that key's
 * first 16 bytes as the Argon2id salt, and text-encodes the 32-byte hash. derive_adhoc_key and
 * derive_ring2_adhoc_signing_key only choose the label and salt input, and the ring2 form hashes
 * the token again into a signing key. parse_phc supplies the Argon2 cost parameters, and
 * build_stateless_request seals a request with a key made just for it.
 */
#include "vusk/client/auth.hpp"

#include <argon2.h>

#include <array>
#include <vector>

#include <fmt/format.h>

#include "vusk/common/bytes.hpp"
#include "vusk/common/kdf_contexts.hpp"
#include "vusk/common/phc.hpp"
#include "vusk/common/secret.hpp"
#include "vusk/packet/build.hpp"
#include "vusk/packet/keys.hpp"
#include "vusk/packet/tai.hpp"
#include "vusk/vsb3/blake3.hpp"
#include "vusk/vsb3/schnorr.hpp"
#include "vusk/vsb3/typed_text.hpp"

namespace vusk::client::auth {

ClientResult<Secret> derive_password_token(std::string_view password, std::string_view label,
                                           std::string_view salt_input, const PhcParams& params) {
  const Bytes32 salt_key = vsb3::blake3_derive_key(label, as_bytes(salt_input));
  Bytes32 raw{};
  // Only 16 of the 32 derived salt bytes are passed as the salt, so the salt length stays fixed
  // whatever the length of salt_input.
  const int rc = argon2id_hash_raw(params.t, params.m, params.p, password.data(), password.size(),
                                   salt_key.data(), 16, raw.data(), raw.size());
  const SecretKey32 out(raw);
  if (rc != ARGON2_OK) {
    return packet_fail(fmt::format("Argon2 derivation failed: {}", argon2_error_message(rc)));
  }
  return Secret(vsb3::t_b64a_h3_encode('V', out.get()));
}

ClientResult<Secret> derive_adhoc_key(std::string_view password, std::string_view ring1_name,
                                      std::string_view repo_key, const PhcParams& params) {
  // With ring1_name "alpha" and repo_key "K", the salt input is "alpha/K", so the same password
  // gives a different token per ring and repository.
  const std::string salt_input = std::string(ring1_name) + "/" + std::string(repo_key);
  return derive_password_token(password, kdf::kPasswordSalt, salt_input, params);
}

ClientResult<Secret> derive_ring2_adhoc_signing_key(std::string_view credential_input) {
  // The credential is both the password and the salt input, with default cost parameters, so the
  // result depends on the credential alone.
  VUSK_ASSIGN_OR_RETURN(const Secret token,
                        derive_password_token(credential_input, kdf::kRing2PasswordSalt,
                                              credential_input, PhcParams{}));
  // The Argon2 token and the credential are joined with "/" before the second derivation, so that
  // derivation takes both.
  const Secret secret(fmt::format("{}/{}", token.view(), credential_input));
  auto key = vsb3::derive_key_from_secret(secret.bytes());
  if (!key) {
    return packet_fail(
        fmt::format("ring2 adhoc key derivation failed: {}", key.error().to_string()));
  }
  const SecretKey32 owned(*key);
  return Secret(vsb3::t_b64a_h3_encode('&', owned.get()));
}

ClientResult<PhcParams> parse_phc(const std::optional<std::string>& phc) {
  // An absent PHC string yields the default parameters, while a present but malformed one is an
  // error rather than a fallback.
  if (!phc) return PhcParams{};
  auto params = kdf::parse_phc(*phc, kdf::PhcPlus::kAllowed);
  if (!params) return packet_fail(params.error().message());
  return *params;
}

ClientResult<std::string> build_stateless_request(std::string_view command, std::string_view data,
                                                  std::string_view repo_name) {
  // A fresh key pair is made per request and its verifying half is dropped, so the seal cannot be
  // tied to any stored identity.
  const Secret signing_key(packet::generate_signing_verifying_pair().signing_key);
  const packet::Tai tai = packet::Tai::now();
  const std::string location = std::string(repo_name) + "/anyone/stateless";
  auto sealed = packet::create_seal(signing_key.view(), "repo", command, location, tai.text(),
                                    std::span<const packet::HeaderPair>{}, data);
  if (!sealed) return packet_fail(sealed.error().message());
  return std::move(*sealed);
}

}  // namespace vusk::client::auth
