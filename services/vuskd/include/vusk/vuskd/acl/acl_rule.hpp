#pragma once
// One access rule: a coordinate prefix with a decision for each of read,
// write and list. Rule text is the three decision letters, one blank and the
// prefix, e.g. "r.l //u/" (allow read, inherit write, allow list).

#include <string>
#include <string_view>

#include "vusk/common/result.hpp"

namespace vusk::vuskd::acl {

// Read: get. Write: store. List: list, tips and the watch filter.
enum class AclOperation { Read, Write, List };

// In rule text: the operation's own letter (r, w, l), "d" and ".".
enum class AclDecision { Allow, Deny, Inherit };

struct AclRule {
  // The prefix as its sort key: "|" -> 0x00, "/" -> 0x01, other bytes kept,
  // so a location's version marker sorts before its sub-locations.
  std::string prefix_key;
  AclDecision read = AclDecision::Inherit;
  AclDecision write = AclDecision::Inherit;
  AclDecision list = AclDecision::Inherit;

  // Parses "<ops> <prefix>": split at the first blank (the prefix keeps any
  // further blanks); ops exactly 3 bytes of [rd.][wd.][ld.]; prefix begins
  // with "//". Nothing else about the prefix is checked.
  static Result<AclRule> parse(std::string_view text);

  // The prefix as text again.
  std::string coord_prefix() const;

  AclDecision decision(AclOperation op) const;

  bool operator==(const AclRule&) const = default;
};

}  // namespace vusk::vuskd::acl
