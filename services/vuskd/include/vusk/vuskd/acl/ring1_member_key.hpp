#pragma once
// The member key a ring1 secret token stands for. The repository derives it
// from a Ring1-Secret-Token header; a client that logs in with the token
// derives the same key, so this sits in the access library clients link.

#include <string>
#include <string_view>

#include "vusk/common/result.hpp"

namespace vusk::vuskd::acl {

// The verification key (as "V." text) of derive_key_from_secret over
// "<token>/<ring1>/<repo key>". Fails with "INVALID config: failed to
// derive adhoc key: <error>" or "INVALID config: failed to get verification
// key: <error>".
Result<std::string> derive_ring1_member_key(std::string_view derived_token,
                                            std::string_view ring1_name,
                                            std::string_view repo_vkey);

}  // namespace vusk::vuskd::acl
