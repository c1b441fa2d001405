#pragma once
// Names: authority-local identifiers written <local>@<group>, where the
// local part is one or more dot-separated labels. Pure text processing.
//
// Every failure is a Packet error. parse_name checks, in order ({} is the
// whole input unless said otherwise):
//   "invalid name '{}': missing @"
//   "invalid name '{}': missing local part"        (the '@' comes first)
//   "invalid name '{}': missing authority group"   (nothing after it)
//   "invalid name '{}': multiple @ separators"
//   "invalid name: empty local part"               (an empty label)
//   "invalid name part '{}': forbidden character"  (the first bad label;
//                                                   one of / { } | : @)
// The group is kept as written: dots in it separate nothing, and coordinate
// rules apply only where it later stands in a URC.

#include <string>
#include <string_view>
#include <vector>

#include "vusk/client/error.hpp"

namespace vusk::client {

struct ParsedName {
  std::string authority_group;
  std::vector<std::string> labels;  // in order of appearance
  std::string full_name;            // equals the parsed text
};

ClientResult<ParsedName> parse_name(std::string_view text);

// "//<group>/name/<labels joined with />/|": the tip of the name's node.
ClientResult<std::string> name_to_name_urc(std::string_view name);

// `kind` is the noun of the messages ("scope id", "relation"):
// "{kind} must not be empty", "invalid {kind} '{value}': forbidden
// character" for any of / | @. Everything else passes.
ClientResult<void> validate_scope_or_relation(std::string_view kind, std::string_view value);

// "//u/attest/state/name/<scope>/<relation>/<group>/<labels>/|/seal/<issuer>":
// the issuer's latest Seal about the name. Checks the name, the scope id,
// the relation, then "issuer must not be empty".
ClientResult<std::string> name_to_attest_state_name_urc(std::string_view name,
                                                        std::string_view scope_id,
                                                        std::string_view relation,
                                                        std::string_view issuer);

// The labels joined by `sep`.
std::string join_labels(const std::vector<std::string>& labels, std::string_view sep);

}  // namespace vusk::client
