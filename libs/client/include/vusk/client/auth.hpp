#pragma once
// Key derivations from passwords. They run locally, without a connection.
#include <cstdint>
#include <string>
#include <string_view>

#include <optional>

#include "vusk/client/error.hpp"
#include "vusk/common/kdf_contexts.hpp"
#include "vusk/common/secret.hpp"

namespace vusk::client::auth {

using PhcParams = kdf::PhcParams;

// "V." text of 32 bytes of raw Argon2id (version 19) over `password`, with
// the salt the first 16 bytes of BLAKE3 key derivation under `label` over
// `salt_input`. Fails (Packet) with "Argon2 derivation failed: {}" or
// "Argon2 output length mismatch".
ClientResult<Secret> derive_password_token(std::string_view password, std::string_view label,
                                           std::string_view salt_input, const PhcParams& params);

// The signing key ("&." text) of a ring2 member known by password, from
// the credential input <group>/<user>|<password>, with fixed parameters
// (12 MiB, three passes, one lane). Fails with the Argon2 failure or
// "ring2 adhoc key derivation failed: {}".
ClientResult<Secret> derive_ring2_adhoc_signing_key(std::string_view credential_input);

// The ring1 token of a password member: derive_password_token with the
// ring1 salt label over <ring1 name>/<repository key>.
ClientResult<Secret> derive_adhoc_key(std::string_view password, std::string_view ring1_name,
                                      std::string_view repo_key, const PhcParams& params);

// Argon2id parameters from "$argon2id$v=19$m=M,t=T,p=P$" (the daemon's own
// parser, vusk/common/phc.hpp); the defaults without a text. Failures
// (Packet), in check order: "invalid PHC format:
// {}", "invalid PHC parameter: {}", "invalid PHC parameter value: {}",
// "unknown PHC parameter: {}", "PHC missing m parameter", "... t ...",
// "... p ...". A name given twice keeps its last value.
ClientResult<PhcParams> parse_phc(const std::optional<std::string>& phc);

// A request sealed without a session by a fresh key: Group "repo", App
// `command`, Location "<repo_name>/anyone/stateless", TAI now, `data`.
// Fails (Packet) with the Seal writer's message.
ClientResult<std::string> build_stateless_request(std::string_view command, std::string_view data,
                                                  std::string_view repo_name);

}  // namespace vusk::client::auth
