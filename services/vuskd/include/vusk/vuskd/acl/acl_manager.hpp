#pragma once
// AclManager: the loaded access configuration of one repository (ring1
// setups by name, group setups by group) and the one question every
// repository operation asks: may this identity read, write or list this
// coordinate?
//
// A manager is filled while private to the code that builds it and is then
// only read, shared through a reference-counted pointer and replaced whole.
// It holds no locks; any number of threads may read it at once.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "vusk/common/result.hpp"
#include "vusk/vuskd/acl/acl_config.hpp"
#include "vusk/vuskd/acl/acl_rule.hpp"
#include "vusk/vuskd/acl/identity.hpp"
#include "vusk/vuskd/acl/ring_config.hpp"

namespace vusk::vuskd::acl {

// The built-in rules that guard the repository's own administration
// coordinates, tried in order; the first whose prefix the coordinate has
// decides (nullopt: no decision):
//   1 //repo/admin/ring1/ring0/...       read deny  write deny  list deny
//   2 //repo/admin/request/join/...      read deny  write allow list deny
//   3 //repo/admin/ring1/<name>[/x...]   read allow write deny  list -
//     (no decision at all when x is exactly "keys")
//   4 //repo/admin/identity[/...]        read allow write deny  list -
std::optional<bool> check_default_host_rules(std::string_view coordinate, AclOperation op);

class AclManager {
 public:
  AclManager() = default;

  // Parses a ring1 setup and installs it under `name` (replacing an entry
  // of that name). On failure logs "Invalid Ring1 <name>: <error>",
  // installs an invalid entry that refuses every check, and returns the
  // error.
  Result<void> load_ring1_config_from_headers(std::string_view name, const HeaderPairs& headers,
                                              std::optional<std::string_view> repo_vkey);
  // The same for a group setup ("Invalid Ring2 <group>: <error>").
  Result<void> load_ring2_config_from_headers(std::string_view group, const HeaderPairs& headers);

  // Turns an installed ring1 entry invalid with `error` (a setup whose
  // signer was refused stays known, but every check against it fails).
  // Returns false when no entry of that name exists.
  bool invalidate_ring1(std::string_view name, std::string error);

  // For a Ring1 identity: sets `ring1_exists` to whether a setup of that
  // name is installed (an invalid one counts) and, when it is, fails with
  // "ring1 expired at <tai>" once its expiry is not after `now_tai`, the
  // caller's current TAI text. Other identities pass unchanged.
  Result<void> authenticate_at(Identity& identity, std::string_view now_tai) const;

  // The identity's own rule set: a known Ring1's setup, a Ring2's group
  // setup, the "guest" ring1 for a Ring2Guest; none for Internal.
  const AclConfig* get_acl_config(const Identity& identity) const;

  const Ring1Config* get_ring1_config(std::string_view name) const;
  const Ring2Config* get_ring2_config(std::string_view group) const;

  // Allowed (true), denied (false), or an error: an invalid rule set
  // reached, a guest that nothing allows ("UNAUTHORIZED not a member: ..."),
  // or a coordinate that does not begin with "//".
  Result<bool> check_permission(const Identity& identity, AclOperation op,
                                std::string_view coordinate) const;

  bool operator==(const AclManager&) const = default;

 private:
  std::unordered_map<std::string, Ring1Config> ring1_;
  std::unordered_map<std::string, Ring2Config> ring2_;
};

}  // namespace vusk::vuskd::acl
