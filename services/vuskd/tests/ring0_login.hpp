#pragma once
// The ring0 member key a client derives from a repository's bootstrap
// token, as the repository derived it.

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "test_keys.hpp"
#include "vusk/vuskd/repository/bootstrap.hpp"

namespace vusk::vuskd::testing {

inline TestSigner ring0_login(std::string_view repo_vkey,
                              std::string_view token = repository::bootstrap::kDefaultRing0Token) {
  namespace bs = repository::bootstrap;
  const std::string derived = bs::compute_derived_token(token, bs::password_salt("ring0", repo_vkey), {}).value();
  const std::string secret = fmt::format("{}/ring0/{}", derived, repo_vkey);
  const Bytes32 key = vsb3::derive_key_from_secret(as_bytes(secret)).value();
  return {vsb3::t_b64a_h3_encode('&', key),
          vsb3::t_b64a_h3_encode('V', vsb3::get_verification_key(key).value())};
}

}  // namespace vusk::vuskd::testing
