#pragma once
// The bootstrap of a new repository: a fresh repository key and the packets
// that make the repository usable, all Seals at //repo/admin/... sealed by
// that key and stored through Repository::store as the ring1 identity
// "ring0" (which may write anything):
//
//   1 ring1/ring0/keys    Secret-Key  the repository signing key
//   2 ring1/ring0/setup   Member      key derived from the bootstrap token
//   3 identity            PHC, Repo-Name "localhost"
//   4 ring1/anyone/setup  the default rules of "anyone"
//   5 ring1/guest/setup   no rules
//
// The PHC is parsed and Argon2 run before anything is stored, so a bad PHC
// leaves an empty repository that a corrected start bootstraps.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vusk/common/kdf_contexts.hpp"
#include "vusk/common/phc.hpp"
#include "vusk/common/result.hpp"
#include "vusk/vuskd/repository/keys.hpp"
#include "vusk/vuskd/repository/repository.hpp"

namespace vusk::vuskd::repository::bootstrap {

// The ring0 password a repository bootstraps with unless told otherwise.
inline constexpr std::string_view kDefaultRing0Token = "quaz";

using PhcParams = kdf::PhcParams;

// "$argon2id$v=19$m=<m>,t=<t>,p=<p>$": the one form a PHC is stored in.
std::string format_phc(const PhcParams& params);

// The PHC parser the client shares (vusk/common/phc.hpp).
using kdf::parse_phc;

// The salt of a ring1 password: the first 16 bytes of BLAKE3 key derivation
// over "<ring1>/<repository verification key>".
std::string password_salt(std::string_view ring1_name, std::string_view repo_vkey);

// Argon2id (v19) of the password over the salt, as a "V." text: "Argon2
// derivation failed: <reason>".
Result<std::string> compute_derived_token(std::string_view password, std::string_view salt,
                                          const PhcParams& params);

// Writes packets 1 to 3 and returns the new repository key pair. Fails
// before storing anything on a bad bootstrap token (the identity parser's
// message), a bad PHC, an Argon2 failure, "failed to derive adhoc key:
// <e>" or "failed to get verification key: <e>"; a store failure is
// returned as it is and what was stored stays.
Result<keys::KeyPair> setup_default_ring0(Repository& repository,
                                          std::optional<std::string_view> phc,
                                          std::string_view ring0_token);
// Packet 4.
Result<void> setup_default_anyone_ring1(Repository& repository, std::string_view signing_key,
                                        std::string_view ring0_token);
// Packet 5.
Result<void> setup_default_guest_ring1(Repository& repository, std::string_view signing_key,
                                       std::string_view ring0_token);

// The three steps in order with their info lines; what a backend runs once
// it has found no ring0 key.
Result<void> run_bootstrap(Repository& repository, std::optional<std::string_view> phc,
                           std::string_view ring0_token);

}  // namespace vusk::vuskd::repository::bootstrap
