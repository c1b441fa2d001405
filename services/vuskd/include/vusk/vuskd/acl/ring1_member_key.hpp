#pragma once
// The member key a ring1 secret token stands for. The repository derives it
// from a Ring1-Secret-Token header; a client that logs in with the token
// and the tool that registers one derive the same key: this one place does
// it for all of them (the access library is what clients link); the
// secret text and the signing key it makes on the way are wiped.

#include <string>
#include <string_view>

#include "vusk/common/result.hpp"
#include "vusk/common/secret.hpp"

namespace vusk::vuskd::acl {

// The signing key ("&." text) of derive_key_from_secret over
// "<token>/<ring1>/<repo key>". Fails with the signature library's error
// text alone, for the caller's own words around it.
Result<Secret> derive_ring1_member_signing_key(std::string_view derived_token,
                                                    std::string_view ring1_name,
                                                    std::string_view repo_vkey);

// The verification key (as "V." text) of that signing key. Fails with
// "INVALID config: failed to derive adhoc key: <error>" or "INVALID config:
// failed to get verification key: <error>".
Result<std::string> derive_ring1_member_key(std::string_view derived_token,
                                            std::string_view ring1_name,
                                            std::string_view repo_vkey);

}  // namespace vusk::vuskd::acl
