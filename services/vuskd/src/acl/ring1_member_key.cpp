/*
 * Derives a Ring1 member's signing key from a derived token, the ring1 name and the repository
 * verification key. It returns the key either as '&'-typed text or as the matching 'V'-typed
 * verification key. Both entry points pass the same three inputs through signing_key_bytes.
 */
#include "vusk/vuskd/acl/ring1_member_key.hpp"

#include <fmt/format.h>

#include "vusk/common/bytes.hpp"
#include "vusk/common/fail.hpp"
#include "vusk/vsb3/schnorr.hpp"
#include "vusk/vsb3/typed_text.hpp"

namespace vusk::vuskd::acl {
namespace {

vsb3::Vsb3Result<SecretKey32> signing_key_bytes(std::string_view derived_token,
                                                std::string_view ring1_name,
                                                std::string_view repo_vkey) {
  // The inputs are joined with slashes as "token/name/vkey" and held as a Secret, since this text
  // determines the key.
  const Secret text(fmt::format("{}/{}/{}", derived_token, ring1_name, repo_vkey));
  auto key = vsb3::derive_key_from_secret(text.bytes());
  if (!key) return Unexpected(std::move(key).error());
  return SecretKey32(*key);
}

}  // namespace

Result<Secret> derive_ring1_member_signing_key(std::string_view derived_token,
                                               std::string_view ring1_name,
                                               std::string_view repo_vkey) {
  auto key = signing_key_bytes(derived_token, ring1_name, repo_vkey);
  // This gives only the inner error text; derive_ring1_member_key adds "INVALID config" context
  // instead.
  if (!key) return fail("{}", key.error().to_string());
  return Secret(vsb3::t_b64a_h3_encode('&', key->get()));
}

Result<std::string> derive_ring1_member_key(std::string_view derived_token,
                                            std::string_view ring1_name,
                                            std::string_view repo_vkey) {
  auto signing_key = signing_key_bytes(derived_token, ring1_name, repo_vkey);
  if (!signing_key) {
    return fail("INVALID config: failed to derive adhoc key: {}", signing_key.error().to_string());
  }
  // This V-typed text is what Ring1Config::from_headers adds to the member list, where Seal-By
  // keys are later matched against it.
  auto verification_key = vsb3::get_verification_key(signing_key->get());
  if (!verification_key) {
    return fail("INVALID config: failed to get verification key: {}",
                verification_key.error().to_string());
  }
  return vsb3::t_b64a_h3_encode('V', *verification_key);
}

}  // namespace vusk::vuskd::acl
