#include "vusk/client/auth.hpp"

#include <argon2.h>
#include <openssl/crypto.h>

#include <array>

#include "vusk/common/bytes.hpp"
#include "vusk/common/fail.hpp"
#include "vusk/common/kdf_contexts.hpp"
#include "vusk/vsb3/blake3.hpp"
#include "vusk/vsb3/schnorr.hpp"
#include "vusk/vsb3/typed_text.hpp"

namespace vusk::client::auth {
namespace {

// Wipes a secret text when it goes out of scope.
struct Wiped {
  std::string text;
  ~Wiped() { OPENSSL_cleanse(text.data(), text.size()); }
};

}  // namespace

Result<std::string> derive_password_token(std::string_view password, std::string_view label,
                                          std::string_view salt_input, const PhcParams& params) {
  const Bytes32 salt_key = vsb3::blake3_derive_key(label, as_bytes(salt_input));
  Bytes32 out{};
  const int rc = argon2id_hash_raw(params.t, params.m, params.p, password.data(), password.size(),
                                   salt_key.data(), 16, out.data(), out.size());
  if (rc != ARGON2_OK) {
    return fail(ErrorCode::Invalid, "Argon2 derivation failed: {}", argon2_error_message(rc));
  }
  std::string token = vsb3::t_b64a_h3_encode('V', out);
  OPENSSL_cleanse(out.data(), out.size());
  return token;
}

Result<std::string> derive_ring2_adhoc_signing_key(std::string_view credential_input) {
  VUSK_ASSIGN_OR_RETURN(std::string token_text,
                        derive_password_token(credential_input, kdf::kRing2PasswordSalt,
                                              credential_input, PhcParams{}));
  Wiped token{std::move(token_text)};
  Wiped secret{token.text + "/" + std::string(credential_input)};
  auto key = vsb3::derive_key_from_secret(as_bytes(secret.text));
  if (!key) {
    return fail(ErrorCode::Invalid, "ring2 adhoc key derivation failed: {}",
                key.error().to_string());
  }
  std::string text = vsb3::t_b64a_h3_encode('&', *key);
  OPENSSL_cleanse(key->data(), key->size());
  return text;
}

}  // namespace vusk::client::auth
