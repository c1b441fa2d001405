#include "vusk/client/signer.hpp"

#include "vusk/common/fail.hpp"
#include "vusk/packet/keys.hpp"
#include "vusk/packet/name_rules.hpp"

namespace vusk::client {
namespace {

constexpr std::string_view kBlanks = " \t\n\r\f\v";

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

bool is_key_text(std::string_view secret) {
  return secret.size() >= 3 && secret.starts_with("&.") && secret.ends_with(".H3");
}

// A ring1 name or a ring2 user: one location segment.
Result<void> validate_segment(std::string_view text, std::string_view label) {
  if (text.find('/') != std::string_view::npos) {
    return fail(ErrorCode::Invalid, "invalid {}: must be one Location segment", label);
  }
  auto checked = packet::validate_location(text);
  if (!checked) return fail(ErrorCode::Invalid, "invalid {}: {}", label, checked.error().message());
  return {};
}

Result<void> validate_group(std::string_view group) {
  auto checked = packet::validate_group_app(group, "Group");
  if (!checked) return fail(ErrorCode::Invalid, checked.error().message());
  return {};
}

Result<Signer> parse_ring1(std::string_view whole, std::string_view rest) {
  const auto bar = rest.find('|');
  if (bar == std::string_view::npos) {
    return fail(ErrorCode::Invalid, "{} must contain '|'", "ring1 signer");
  }
  const std::string_view name = rest.substr(0, bar);
  const std::string_view secret = rest.substr(bar + 1);
  VUSK_TRY(validate_segment(name, "ring1 name"));
  if (secret.size() >= 3 && secret.starts_with("&.") && whole.ends_with(".H3")) {
    return Signer(Ring1Signer{std::string(name), std::string(secret)});
  }
  if (secret.empty()) return fail(ErrorCode::Invalid, "ring1 password cannot be empty");
  return Signer(Ring1AdhocSigner{std::string(name), std::string(secret)});
}

Result<Signer> parse_ring2(std::string_view rest) {
  const auto bar = rest.find('|');
  if (bar == std::string_view::npos) {
    return fail(ErrorCode::Invalid, "{} must contain '|'", "ring2 signer");
  }
  const std::string_view head = rest.substr(0, bar);
  const std::string_view secret = rest.substr(bar + 1);
  const bool key_text = is_key_text(secret);
  const auto slash = head.find('/');
  if (slash != std::string_view::npos) {
    const std::string_view group = head.substr(0, slash);
    const std::string_view user = head.substr(slash + 1);
    if (group.empty()) {
      if (key_text) return fail(ErrorCode::Invalid, "ring2 explicit key requires explicit group");
      if (user.empty()) return fail(ErrorCode::Invalid, "ring2 username cannot be empty");
      if (secret.empty()) return fail(ErrorCode::Invalid, "ring2 password cannot be empty");
      return Signer(Ring2ContextualSigner{std::string(user), std::string(secret)});
    }
    VUSK_TRY(validate_group(group));
    VUSK_TRY(validate_segment(user, "ring2 username"));
    if (secret.empty()) return fail(ErrorCode::Invalid, "ring2 password cannot be empty");
    if (key_text) {
      return fail(ErrorCode::Invalid, "ring2 adhoc signer must be ring2:<group>/<user>|<password>");
    }
    return Signer(Ring2AdhocSigner{std::string(group), std::string(rest)});
  }
  if (head.empty()) return fail(ErrorCode::Invalid, "group name cannot be empty");
  VUSK_TRY(validate_group(head));
  if (!key_text) {
    return fail(ErrorCode::Invalid, "ring2 explicit signer must be ring2:<group>|&.<key>.H3");
  }
  return Signer(Ring2Signer{std::string(head), std::string(secret)});
}

}  // namespace

Signer Signer::anyone() {
  return Signer(AnyoneSigner{packet::generate_signing_verifying_pair().signing_key});
}

Signer Signer::ring2_adhoc(std::string_view group, std::string_view user,
                           std::string_view password) {
  std::string input;
  input.append(group).append("/").append(user).append("|").append(password);
  return Signer(Ring2AdhocSigner{std::string(group), std::move(input)});
}

Result<Signer> Signer::parse(std::string_view text) {
  const std::string_view trimmed = trim(text);
  if (trimmed.empty() || trimmed == "anyone") return anyone();
  if (trimmed.size() > 5 && trimmed.starts_with("ring1:")) {
    return parse_ring1(trimmed, trimmed.substr(6));
  }
  if (trimmed.size() > 5 && trimmed.starts_with("ring2:")) return parse_ring2(trimmed.substr(6));
  return fail(ErrorCode::Invalid,
              "invalid signer format: '{}' (expected anyone, ring1:<name>|<password>, "
              "ring1:<name>|&.<key>.H3, ring2:<group>|&.<key>.H3, or "
              "ring2:<group>/<user>|<password>)",
              trimmed);
}

Result<Signer> Signer::derive_for(std::string_view group) const {
  const auto* contextual = std::get_if<Ring2ContextualSigner>(&variant_);
  if (contextual == nullptr) return *this;
  VUSK_TRY(validate_group(group));
  return ring2_adhoc(group, contextual->username, contextual->password);
}

}  // namespace vusk::client
