#pragma once
// AclConfig: the rule set of one ring1 or one group, with its expiry and,
// for a setup that could not be read, the reason. The permission check is a
// longest-prefix match with per-operation inheritance and a final deny. An
// invalid rule set never denies silently: every check against it fails with
// "INVALID config: for <name> (<error>)".

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vusk/common/result.hpp"
#include "vusk/vuskd/acl/acl_rule.hpp"

namespace vusk::vuskd::acl {

struct AclConfig {
  std::string name;                    // the ring1 name or the group
  std::vector<AclRule> rules;          // prefix keys never decrease; equal keys may repeat
  std::optional<std::string> expires;  // TAI text
  std::optional<std::string> error;    // why the setup behind it was unreadable
  bool valid = true;

  // The rule set of an unreadable setup: no rules, no expiry, refuses every check.
  static AclConfig invalid(std::string name, std::string error);

  // Parses every rule text in order and requires non-decreasing keys. Any
  // rule error is reported inside "INVALID config: ACL-Rule path must start
  // with '//' (e.g., '//group/app/location') (<inner>)"; a wrong order as
  // "INVALID config: ACL-Rule headers not sorted by path".
  static Result<std::vector<AclRule>> parse_rules(const std::vector<std::string>& texts);

  // Succeeds without an expiry or when the expiry sorts after `now_tai`, the
  // caller's current TAI text; otherwise "<label> expired at <expiry>". An
  // expiry equal to now has expired.
  Result<void> check_expired_at(std::string_view label, std::string_view now_tai) const;

  // Allowed or denied for a coordinate beginning with "//"; an error for an
  // invalid rule set or a coordinate without that start.
  Result<bool> check_permission(AclOperation op, std::string_view coordinate) const;

  AclConfig clone() const { return *this; }

  bool operator==(const AclConfig&) const = default;
};

}  // namespace vusk::vuskd::acl
