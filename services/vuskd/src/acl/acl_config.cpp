#include "vusk/vuskd/acl/acl_config.hpp"

#include "vusk/common/fail.hpp"
#include "vusk/common/redact.hpp"
#include "vusk/packet/name_rules.hpp"

namespace vusk::vuskd::acl {

AclConfig AclConfig::invalid(std::string name, std::string error) {
  AclConfig config;
  config.name = std::move(name);
  config.error = std::move(error);
  config.valid = false;
  return config;
}

Result<std::vector<AclRule>> AclConfig::parse_rules(const std::vector<std::string>& texts) {
  std::vector<AclRule> rules;
  rules.reserve(texts.size());
  for (const std::string& text : texts) {
    auto rule = AclRule::parse(text);
    if (!rule) {
      return fail(
          "INVALID config: ACL-Rule path must start with '//' (e.g., '//group/app/location') ({})",
          rule.error().message());
    }
    rules.push_back(std::move(*rule));
  }
  for (std::size_t i = 1; i < rules.size(); ++i) {
    if (rules[i - 1].prefix_key > rules[i].prefix_key) {
      return fail(ErrorCode::Invalid, "INVALID config: ACL-Rule headers not sorted by path");
    }
  }
  return rules;
}

Result<void> AclConfig::check_expired_at(std::string_view label, std::string_view now_tai) const {
  if (!expires) return {};
  if (std::string_view(*expires) > now_tai) return {};
  return fail("{} expired at {}", label, *expires);
}

Result<bool> AclConfig::check_permission(AclOperation op, std::string_view coordinate) const {
  // Callers always pass a URC text or a coordinate they built with "//";
  // anything else is refused rather than matched against the rules.
  if (coordinate.substr(0, 2) != "//") {
    return fail("Coordinate ACL check must start with // got {}", redact_secrets(coordinate));
  }
  if (!valid) {
    if (error) return fail(ErrorCode::Invalid, "INVALID config: for {} ({})", name, *error);
    return fail(ErrorCode::Invalid, "INVALID config: for {}", name);
  }
  const std::string key = packet::acl_coord_sort_key(coordinate);
  // From the last rule to the first, the first matching rule is the longest
  // match; an Inherit decision hands over to the next shorter match.
  for (auto it = rules.rbegin(); it != rules.rend(); ++it) {
    if (std::string_view(key).substr(0, it->prefix_key.size()) != it->prefix_key) continue;
    switch (it->decision(op)) {
      case AclDecision::Allow:
        return true;
      case AclDecision::Deny:
        return false;
      case AclDecision::Inherit:
        break;
    }
  }
  return false;
}

}  // namespace vusk::vuskd::acl
