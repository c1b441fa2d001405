#pragma once
// Checks on stored setup packets before they are trusted. Anybody who may
// store at a setup coordinate could plant a setup, so its signer (the
// Seal-By value; the signature itself was verified when it was stored) is
// compared with the repository's ring0 keys. Also: the header pairs of a
// group setup, and the merge of one group setup into a copy of a manager.
//
// The checks fail closed: the signer check is skipped only while the
// bootstrap itself runs, never because no ring0 key could be read.
//
// Pure functions of their arguments apart from debug lines.

#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "vusk/common/result.hpp"
#include "vusk/vuskd/acl/acl_manager.hpp"
#include "vusk/vuskd/acl/ring_config.hpp"

namespace vusk::vuskd::repository::setup_validation {

// What the caller knows of the repository key when it checks a setup.
struct BootstrapInProgress {
};                       // the bootstrap is writing the first keys: signer checks are skipped
struct NoRing0Key {};    // none stored, or the key tree unreadable: every check fails
struct Ring0OldestKey {  // the repository key: the oldest ring0 key
  std::string key;
};
using Ring0Key = std::variant<BootstrapInProgress, NoRing0Key, Ring0OldestKey>;

// The repository key text when known; what the ring1 parser needs to derive
// the member keys of secret tokens.
std::optional<std::string_view> known_key(const Ring0Key& ring0);

// True when a verification key text is one of the repository's ring0 keys.
using IsRing0Key = std::function<bool(std::string_view)>;

// The Seal-By value of a Seal: "<label> must be a Seal packet", "Seal
// missing Seal-By header".
Result<std::string> require_seal_by(std::string_view packet_bytes, std::string_view label);

// The packet must be a Seal by the oldest ring0 key: "<label> must be
// signed by ring0's oldest key '<key>', but was signed by '<signer>'".
// `name` names the setup in the log and the fail-closed message.
Result<void> validate_signed_by_ring0(std::string_view packet_bytes, const Ring0Key& ring0,
                                      std::string_view name, std::string_view label);

// A ring1 setup: for any ring1 but exactly "ring0", validate_signed_by_ring0
// with the label "setup". The ring0 setup may be sealed by any ring0 key:
// "ring0 setup must be self-signed, but Seal-By '<signer>' is not a ring0 key".
Result<void> validate_ring1_setup_signature(std::string_view ring1_name,
                                            std::string_view packet_bytes, const Ring0Key& ring0,
                                            const IsRing0Key& is_ring0_key);

// A group setup: validate_signed_by_ring0 with the label "ring2 setup" (an
// error becomes "INVALID config: <error>"), then the packet's extra headers
// in packet order, followed by ("Group", ...), ("App", ...), ("Location",
// ...) and ("TAI", ...), each when the packet has it.
Result<acl::HeaderPairs> validate_ring2_and_extract_headers(std::string_view group,
                                                            std::string_view packet_bytes,
                                                            const Ring0Key& ring0);

// A copy of `acl` with the group's setup loaded into it (replacing any
// entry of that group), or the setup parser's error. `acl` is only read.
Result<acl::AclManager> merge_ring2_into_acl(const acl::AclManager& acl, std::string_view group,
                                             const acl::HeaderPairs& headers);

}  // namespace vusk::vuskd::repository::setup_validation
