/*
 * Turns the header pairs of ring setup packets into a Ring1Config or Ring2Config. A Ring1 setup
 * collects member verification keys from Member headers and from keys derived from
 * Ring1-Secret-Token headers, plus ACL rules and an optional expiry, then checks the name and the
 * member count. A Ring2 setup carries only rules, a name and an expiry, and each rule must be
 * scoped to its group and in sorted order. Failures become messages that end up in logs, so header
 * values that may hold secrets are redacted or left out, and acl.valid is set only on success.
 */
#include "vusk/vuskd/acl/ring_config.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "vusk/common/fail.hpp"
#include "vusk/common/log.hpp"
#include "vusk/common/redact.hpp"
#include "vusk/common/white_space.hpp"
#include "vusk/packet/tai.hpp"
#include "vusk/vsb3/typed_text.hpp"

namespace vusk::vuskd::acl {
namespace {

constexpr std::size_t kMaxRing1Name = 128;

// A secret token is as good as the member's signing key (the key derives
// from it), and setup errors end up in logs: never echo one.
constexpr std::string_view kRedacted = "<redacted>";

// One logger serves the whole file; it is created on first use and shared by both loaders.
const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = vusk::log::get("vuskd::acl");
  return log;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  // Returns false when the suffix is longer than the text, so the substr never starts before the
  // beginning.
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The outer message with the inner error kept below it in the chain.
Unexpected<Error> fail_with_cause(Error cause, std::string message) {
  return Unexpected(std::move(cause).add_context(std::move(message)));
}

Result<std::string> parse_member(std::string_view value) {
  // Because the value is split on white space, a key with blanks around it is accepted with the
  // blanks dropped, while two keys in one header fail.
  const auto words = split_white_space(value);
  if (words.size() != 1) {
    return fail("INVALID config: Member header must have exactly one verification key, got: {}",
                redact_secrets(value));
  }
  const std::string_view key = words.front();
  // All three conditions must hold, so a key with the right prefix and suffix but the wrong length
  // still fails.
  if (key.size() != vsb3::kTypedTextSize || !key.starts_with("V.") || !ends_with(key, ".H3")) {
    return fail(
        "INVALID config: Member verification key must be V.xxx.H3 format (48 chars), got: {}",
        redact_secrets(key));
  }
  return std::string(key);
}

// Checks a Ring1-Secret-Token value and gives back its derived token. The
// secret after the blank takes no part in the key; it only has to be there.
// Messages show "<redacted>" where the value or token would stand.
Result<std::string> parse_secret_token(std::string_view value) {
  // The first blank separates the token from the secret, and the secret may itself contain blanks.
  const std::size_t blank = value.find(' ');
  if (blank == std::string_view::npos) {
    return fail(
        "INVALID config: Ring1-Secret-Token must be 'V.<derived>.H3 <secret>' format, got: {}",
        kRedacted);
  }
  const std::string_view token = value.substr(0, blank);
  if (!token.starts_with("V.") || !ends_with(token, ".H3")) {
    return fail(
        "INVALID config: Ring1-Secret-Token derived token must be V.<b64a>.H3 format, got: {}",
        kRedacted);
  }
  if (token.size() != vsb3::kTypedTextSize) {
    return fail(
        "INVALID config: Ring1-Secret-Token derived token must be 48 chars, got {} chars: {}",
        token.size(), kRedacted);
  }
  // Decoding only confirms that the body is well formed; the decoded bytes are discarded and the
  // token text itself is returned.
  if (auto decoded = vsb3::t_b64a_h3_decode(token); !decoded) {
    return fail("INVALID config: Ring1-Secret-Token derived token decode failed: {}",
                decoded.error().to_string());
  }
  // Only emptiness is checked, so a value that ends at the blank fails.
  if (value.substr(blank + 1).empty()) {
    return fail("INVALID config: Ring1-Secret-Token original secret cannot be empty");
  }
  return std::string(token);
}

Result<void> check_ring1_name(std::string_view name) {
  if (name.empty()) return fail("INVALID config: Ring1-Name cannot be empty");
  if (name.size() > kMaxRing1Name) return fail("INVALID config: Ring1-Name exceeds 128 bytes");
  // Both '/' and '|' have a special meaning in ACL rule paths.
  if (name.find_first_of("/{}|") != std::string_view::npos) {
    return fail("INVALID config: Ring1-Name cannot contain / { } |");
  }
  if (name == "." || name == "..") return fail("INVALID config: Ring1-Name cannot be '.' or '..'");
  return {};
}

}  // namespace

// All headers are read in one pass. For Ring1-Name and Ring1-Expire the last occurrence wins, and
// unknown keys are ignored. A bad Member, Ring1-Expire or Ring1-Secret-Token value ends the parse
// at once.
Result<Ring1Config> Ring1Config::from_headers(std::string_view name, const HeaderPairs& headers,
                                              std::optional<std::string_view> repo_vkey) {
  vusk::log::debug(*logger(), "Loading ring1 config for: {}", name);

  Ring1Config config;
  std::vector<std::string> rule_texts;
  std::vector<std::string> tokens;
  std::optional<std::string> header_name;
  for (const auto& [key, value] : headers) {
    if (key == "Member") {
      VUSK_ASSIGN_OR_RETURN(std::string member, parse_member(value));
      config.members.push_back(std::move(member));
    } else if (key == "ACL-Rule") {
      rule_texts.push_back(value);
    } else if (key == "Ring1-Name") {
      header_name = value;
    } else if (key == "Ring1-Expire") {
      // The value is only validated; the original text is stored, not the parsed value.
      if (auto tai = packet::parse_tai(value); !tai) {
        return fail_with_cause(std::move(tai).error(),
                               "INVALID config: Malformed Ring1-Expire TAI");
      }
      config.acl.expires = value;
    } else if (key == "Member-Delegate") {
      // This header is rejected outright, even when everything else is valid.
      return fail("INVALID config: Member-Delegate is not supported for Ring1");
    } else if (key == "Ring1-Secret-Token") {
      VUSK_ASSIGN_OR_RETURN(std::string token, parse_secret_token(value));
      tokens.push_back(std::move(token));
    }
  }

  // The name is checked after the loop because it may come after the headers that need it.
  if (!header_name) return fail("INVALID config: Missing Ring1-Name");
  VUSK_TRY(check_ring1_name(*header_name));

  // Derivation needs all three inputs, so repo_vkey is required only when at least one secret
  // token is present.
  if (!tokens.empty() && !repo_vkey) {
    return fail("INVALID config: Ring1-Secret-Token requires repo_vkey for adhoc key derivation");
  }
  for (const std::string& token : tokens) {
    // Derivation uses the Ring1-Name header rather than the name argument; the two are compared
    // below, after derivation.
    VUSK_ASSIGN_OR_RETURN(std::string member,
                          derive_ring1_member_key(token, *header_name, *repo_vkey));
    vusk::log::debug(*logger(), "Derived adhoc member key for ring1 {}: {}", *header_name, member);
    config.members.push_back(std::move(member));
  }

  // Derived keys were already appended, so "anyone" and "guest" may have neither Member nor
  // secret-token entries, while every other name needs at least one of either.
  if (*header_name == "anyone" || *header_name == "guest") {
    if (!config.members.empty()) {
      return fail("INVALID config: {} ring1 cannot have Member headers", *header_name);
    }
  } else if (config.members.empty()) {
    return fail("INVALID config: Ring1-Secret-Token or Member headers required for ring1");
  }
  // The names are compared byte for byte; in the message the header name is redacted and the
  // coordinate name is not.
  if (*header_name != name) {
    return fail("INVALID config: Ring1-Name '{}' doesn't match coordinate ring1 '{}'",
                redact_secrets(*header_name), name);
  }

  // Rules are parsed only after every other check passes, and as a batch by AclConfig::parse_rules
  // rather than one at a time as Ring2 does.
  VUSK_ASSIGN_OR_RETURN(config.acl.rules, AclConfig::parse_rules(rule_texts));
  config.acl.name = *header_name;
  config.acl.valid = true;
  vusk::log::debug(*logger(), "Loaded ACL config for ring1 {}, members: {}", config.acl.name,
                   config.members);
  return config;
}

// A Ring2 setup carries no members, and unknown headers, Member included, are ignored. rule_texts
// holds views into headers, which are used before this returns.
Result<Ring2Config> Ring2Config::from_headers(std::string_view group, const HeaderPairs& headers) {
  vusk::log::debug(*logger(), "Loading ring2 config for: {}", group);

  Ring2Config config;
  std::vector<std::string_view> rule_texts;
  std::optional<std::string_view> header_name;
  for (const auto& [key, value] : headers) {
    if (key == "ACL-Rule") {
      rule_texts.push_back(value);
    } else if (key == "Ring2-Name") {
      header_name = value;
    } else if (key == "Ring2-Expire") {
      if (auto tai = packet::parse_tai(value); !tai) {
        return fail_with_cause(std::move(tai).error(),
                               "INVALID config: Malformed Ring2-Expire TAI");
      }
      config.acl.expires = value;
    }
  }

  if (!header_name) return fail("Missing Ring2-Name header");
  if (*header_name != group) {
    return fail("Ring2-Name '{}' doesn't match expected '{}'", redact_secrets(*header_name),
                group);
  }

  // For group "g" the root is "//g" and the prefix is "//g/": "//g/app" and "//g" pass, while
  // "//gx/app" fails because a slash must follow the group.
  const std::string group_root = fmt::format("//{}", group);
  const std::string group_prefix = group_root + "/";
  for (const std::string_view text : rule_texts) {
    auto rule = AclRule::parse(text);
    if (!rule) {
      return fail("Invalid ACL-Rule '{}': {}", redact_secrets(text), rule.error().message());
    }
    const std::string prefix = rule->coord_prefix();
    if (!prefix.starts_with(group_prefix) && prefix != group_root) {
      return fail(
          "INVALID config: ACL-Rule '{}' not scoped to group '{}' (must start with '//{}/'')",
          prefix, group, group);
    }
    // '|' may appear only as the last character: "//g/app|" passes, while "//g/a|b" fails.
    const std::size_t bar = prefix.find('|');
    if (bar != std::string::npos && bar + 1 != prefix.size()) {
      return fail("INVALID config: ACL-Rule path cannot contain '|' except as final character");
    }
    config.acl.rules.push_back(std::move(*rule));
  }
  const auto& rules = config.acl.rules;
  // The rules must be in non-decreasing byte order of prefix_key, compared pair by pair; equal
  // keys are allowed.
  for (std::size_t i = 1; i < rules.size(); ++i) {
    if (rules[i - 1].prefix_key > rules[i].prefix_key) {
      return fail("ACL-Rule headers not sorted: '{}' before '{}'", rules[i - 1].coord_prefix(),
                  rules[i].coord_prefix());
    }
  }

  // acl.valid is set only here, after every rule has passed.
  config.acl.name = std::string(group);
  config.acl.valid = true;
  return config;
}

}  // namespace vusk::vuskd::acl
