#pragma once
// Key derivations from passwords. They run locally, without a connection.
#include <cstdint>
#include <string>
#include <string_view>

#include "vusk/common/result.hpp"

namespace vusk::client::auth {

// Argon2id parameters: memory in KiB, passes, lanes.
struct PhcParams {
  std::uint32_t m = 12288;
  std::uint32_t t = 3;
  std::uint32_t p = 1;
};

// "V." text of 32 bytes of raw Argon2id (version 19) over `password`, with
// the salt the first 16 bytes of BLAKE3 key derivation under `label` over
// `salt_input`. Fails with "Argon2 derivation failed: {}".
Result<std::string> derive_password_token(std::string_view password, std::string_view label,
                                          std::string_view salt_input, const PhcParams& params);

// The signing key ("&." text) of a ring2 member known by password, from
// the credential input <group>/<user>|<password>, with fixed parameters
// (12 MiB, three passes, one lane). Fails with the Argon2 failure or
// "ring2 adhoc key derivation failed: {}".
Result<std::string> derive_ring2_adhoc_signing_key(std::string_view credential_input);

}  // namespace vusk::client::auth
