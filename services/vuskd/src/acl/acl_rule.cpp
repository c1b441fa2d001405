/*
 * Parses one ACL-Rule text into an AclRule that holds a read, a write and a list decision plus a
 * sort key built from the rule's path. It also reads those values back: coord_prefix rebuilds a
 * readable path from the key, and decision picks the entry for one operation.
 */
#include "vusk/vuskd/acl/acl_rule.hpp"

#include "vusk/common/fail.hpp"
#include "vusk/common/utf8.hpp"
#include "vusk/packet/name_rules.hpp"

namespace vusk::vuskd::acl {
namespace {

// A stray byte above 127 shows as one readable character in the message.
Result<AclDecision> parse_decision(char c, char allow, std::string_view op_name) {
  // The allowing letter differs per slot ('r', 'w' or 'l'), while 'd' and '.' mean the same in
  // every slot; for example, ops "r.d" give read Allow, write Inherit and list Deny.
  if (c == allow) return AclDecision::Allow;
  if (c == 'd') return AclDecision::Deny;
  if (c == '.') return AclDecision::Inherit;
  return fail("Invalid {} op '{}': must be '{}', 'd', or '.'", op_name, byte_as_char(c), allow);
}

}  // namespace

Result<AclRule> AclRule::parse(std::string_view text) {
  // Only the first blank splits the text, so everything after it, blanks included, is the path;
  // "rw. //g/app" gives ops "rw." and path "//g/app".
  const std::size_t blank = text.find(' ');
  if (blank == std::string_view::npos) {
    return fail(ErrorCode::Invalid, "INVALID config: Rule must have format '<operations> <path>'");
  }
  const std::string_view ops = text.substr(0, blank);
  const std::string_view prefix = text.substr(blank + 1);
  // Counted in bytes, so a multi-byte character in the ops takes more than one of the three
  // places.
  if (ops.size() != 3) return fail("ACL ops must be exactly 3 bytes, got {}", ops.size());

  AclRule rule;
  VUSK_ASSIGN_OR_RETURN(rule.read, parse_decision(ops[0], 'r', "read"));
  VUSK_ASSIGN_OR_RETURN(rule.write, parse_decision(ops[1], 'w', "write"));
  VUSK_ASSIGN_OR_RETURN(rule.list, parse_decision(ops[2], 'l', "list"));
  if (prefix.size() < 2 || prefix.substr(0, 2) != "//") {
    return fail(ErrorCode::Invalid,
                "INVALID config: Rule path must start with '//' (e.g., '//group/app/location')");
  }
  // The rule keeps only the sort key and not the path text; coord_prefix rebuilds the path from
  // it.
  rule.prefix_key = packet::acl_coord_sort_key(prefix);
  return rule;
}

std::string AclRule::coord_prefix() const {
  std::string text = prefix_key;
  for (char& c : text) {
    // Key bytes 0 and 1 come back as '|' and '/', so scope checks and messages see path
    // characters.
    if (c == '\x00')
      c = '|';
    else if (c == '\x01')
      c = '/';
  }
  return text;
}

AclDecision AclRule::decision(AclOperation op) const {
  switch (op) {
    case AclOperation::Read:
      return read;
    case AclOperation::Write:
      return write;
    case AclOperation::List:
      return list;
  }
  // Reached only for a value outside the three enumerators, which gets Deny.
  return AclDecision::Deny;
}

}  // namespace vusk::vuskd::acl
