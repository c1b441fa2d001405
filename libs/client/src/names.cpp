/*
 * Parses names of the form "label.label@group" and renders them as the URC paths used to fetch
 * name nodes and attestation state. parse_name is the check that every other function here goes
 * through: it splits the local part at dots into labels and rejects empty labels, forbidden
 * characters, and a missing or repeated "@". The URC builders then join those labels with slashes.
 */
#include "vusk/client/names.hpp"

#include <fmt/format.h>

namespace vusk::client {

// The separator goes only between items: {"a","b"} with "/" gives "a/b", and an empty list gives
// "".
std::string join_labels(const std::vector<std::string>& labels, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i != 0) out += sep;
    out += labels[i];
  }
  return out;
}

ClientResult<ParsedName> parse_name(std::string_view text) {
  // The first "@" splits the local part from the group, so a second one lands in the group and is
  // refused below: "a@b@c" fails.
  const auto at = text.find('@');
  if (at == std::string_view::npos) {
    return packet_fail(fmt::format("invalid name '{}': missing @", text));
  }
  if (at == 0) return packet_fail(fmt::format("invalid name '{}': missing local part", text));
  const std::string_view group = text.substr(at + 1);
  if (group.empty()) {
    return packet_fail(fmt::format("invalid name '{}': missing authority group", text));
  }
  if (group.find('@') != std::string_view::npos) {
    return packet_fail(fmt::format("invalid name '{}': multiple @ separators", text));
  }
  ParsedName parsed;
  std::string_view rest = text.substr(0, at);
  // Each dot ends a label, so ".a@g", "a..b@g" and "a.@g" all reach an empty label and fail.
  while (true) {
    const auto dot = rest.find('.');
    const std::string_view label = rest.substr(0, dot);
    if (label.empty()) return packet_fail("invalid name: empty local part");
    if (label.find_first_of("/{}|:@") != std::string_view::npos) {
      return packet_fail(fmt::format("invalid name part '{}': forbidden character", label));
    }
    parsed.labels.emplace_back(label);
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  parsed.authority_group = std::string(group);
  parsed.full_name = std::string(text);
  return parsed;
}

// "a.b@g" becomes "//g/name/a/b/|".
ClientResult<std::string> name_to_name_urc(std::string_view name) {
  VUSK_ASSIGN_OR_RETURN(const ParsedName parsed, parse_name(name));
  return fmt::format("//{}/name/{}/|", parsed.authority_group, join_labels(parsed.labels, "/"));
}

// Each value becomes one segment of a URC path, so slash, bar and at are refused.
ClientResult<void> validate_scope_or_relation(std::string_view kind, std::string_view value) {
  if (value.empty()) return packet_fail(fmt::format("{} must not be empty", kind));
  if (value.find_first_of("/|@") != std::string_view::npos) {
    return packet_fail(fmt::format("invalid {} '{}': forbidden character", kind, value));
  }
  return {};
}

// Name "a.b@g", scope "s", relation "r" and issuer "k" give
// "//u/attest/state/name/s/r/g/a/b/|/seal/k"; the issuer is checked only for being non-empty.
ClientResult<std::string> name_to_attest_state_name_urc(std::string_view name,
                                                        std::string_view scope_id,
                                                        std::string_view relation,
                                                        std::string_view issuer) {
  VUSK_ASSIGN_OR_RETURN(const ParsedName parsed, parse_name(name));
  VUSK_TRY(validate_scope_or_relation("scope id", scope_id));
  VUSK_TRY(validate_scope_or_relation("relation", relation));
  if (issuer.empty()) return packet_fail("issuer must not be empty");
  return fmt::format("//u/attest/state/name/{}/{}/{}/{}/|/seal/{}", scope_id, relation,
                     parsed.authority_group, join_labels(parsed.labels, "/"), issuer);
}

}  // namespace vusk::client
