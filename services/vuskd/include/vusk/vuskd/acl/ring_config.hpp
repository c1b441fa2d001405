#pragma once
// Ring1 and group (ring2) setups: the extra headers of a setup packet turned
// into a rule set (and, for a ring1, its member keys).
//
// Ring1 setup at //repo/admin/ring1/<name>/setup:
//   ACL-Rule            any number; keys in non-decreasing order
//   Member              any number; one "V.<b64a>.H3" text (48 bytes)
//   Member-Delegate     refused
//   Ring1-Expire        optional, the last counts; a TAI text
//   Ring1-Name          required, the last counts; equal to the coordinate's name
//   Ring1-Secret-Token  any number; "<derived token> <secret>"
// The ring1s "anyone" and "guest" carry no members; every other needs one.
//
// Group setup at //<group>/admin/setup:
//   ACL-Rule      any number; prefix //<group>/... or //<group>; "|" only last
//   Ring2-Expire  optional, the last counts
//   Ring2-Name    required, the last counts; equal to the group
//
// Header names match exactly; other headers are ignored.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vusk/common/result.hpp"
#include "vusk/vuskd/acl/acl_config.hpp"
#include "vusk/vuskd/acl/ring1_member_key.hpp"

namespace vusk::vuskd::acl {

// Owned (name, value) header pairs in packet order.
using HeaderPair = std::pair<std::string, std::string>;
using HeaderPairs = std::vector<HeaderPair>;

struct Ring1Config {
  AclConfig acl;
  // Keys of the Member headers in order, then those derived from the
  // Ring1-Secret-Token headers in order.
  std::vector<std::string> members;

  // `name` comes from the setup's coordinate; `repo_vkey` is the
  // repository's verification key text, needed only to derive the member
  // keys of secret tokens. Stops at the first error.
  static Result<Ring1Config> from_headers(std::string_view name, const HeaderPairs& headers,
                                          std::optional<std::string_view> repo_vkey);

  bool operator==(const Ring1Config&) const = default;
};

struct Ring2Config {
  AclConfig acl;

  static Result<Ring2Config> from_headers(std::string_view group, const HeaderPairs& headers);

  bool operator==(const Ring2Config&) const = default;
};

}  // namespace vusk::vuskd::acl
