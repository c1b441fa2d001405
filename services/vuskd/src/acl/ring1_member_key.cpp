#include "vusk/vuskd/acl/ring1_member_key.hpp"

#include <openssl/crypto.h>

#include <fmt/format.h>

#include "vusk/common/bytes.hpp"
#include "vusk/common/fail.hpp"
#include "vusk/vsb3/schnorr.hpp"
#include "vusk/vsb3/typed_text.hpp"

namespace vusk::vuskd::acl {
namespace {

// The signing key as bytes; wiped by the caller.
vsb3::Vsb3Result<Bytes32> signing_key_bytes(std::string_view derived_token,
                                            std::string_view ring1_name,
                                            std::string_view repo_vkey) {
  std::string text = fmt::format("{}/{}/{}", derived_token, ring1_name, repo_vkey);
  auto key = vsb3::derive_key_from_secret(as_bytes(text));
  wipe_secret(text);
  return key;
}

}  // namespace

void wipe_secret(std::string& text) {
  OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

Result<std::string> derive_ring1_member_signing_key(std::string_view derived_token,
                                                    std::string_view ring1_name,
                                                    std::string_view repo_vkey) {
  auto key = signing_key_bytes(derived_token, ring1_name, repo_vkey);
  if (!key) return fail("{}", key.error().to_string());
  std::string text = vsb3::t_b64a_h3_encode('&', *key);
  OPENSSL_cleanse(key->data(), key->size());
  return text;
}

Result<std::string> derive_ring1_member_key(std::string_view derived_token,
                                            std::string_view ring1_name,
                                            std::string_view repo_vkey) {
  auto signing_key = signing_key_bytes(derived_token, ring1_name, repo_vkey);
  if (!signing_key) {
    return fail("INVALID config: failed to derive adhoc key: {}", signing_key.error().to_string());
  }
  auto verification_key = vsb3::get_verification_key(*signing_key);
  OPENSSL_cleanse(signing_key->data(), signing_key->size());
  if (!verification_key) {
    return fail("INVALID config: failed to get verification key: {}",
                verification_key.error().to_string());
  }
  return vsb3::t_b64a_h3_encode('V', *verification_key);
}

}  // namespace vusk::vuskd::acl
