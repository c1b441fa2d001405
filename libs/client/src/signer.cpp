/*
 * Parses, holds and uses the credentials a client signs requests with. A Signer wraps a variant of
 * six kinds, and parse turns setting text into one of them. Only the anyone, ring1 and ring2 kinds
 * carry a signing key that build_request can seal with. derive_for first turns a contextual ring2
 * user into an adhoc signer for a concrete group. resolve then derives the real signing key of an
 * adhoc kind from its password, using the server greeting for ring1. Secrets are copied only
 * through clone and are redacted from debug text.
 */
#include "vusk/client/signer.hpp"

#include <fmt/format.h>

#include "vusk/client/auth.hpp"
#include "vusk/client/calls.hpp"
#include "vusk/client/greeting.hpp"
#include "vusk/common/fail.hpp"
#include "vusk/packet/build.hpp"
#include "vusk/packet/keys.hpp"
#include "vusk/packet/name_rules.hpp"
#include "vusk/packet/tai.hpp"
#include "vusk/vsb3/schnorr.hpp"
#include "vusk/vsb3/typed_text.hpp"
#include "vusk/vuskd/acl/ring1_member_key.hpp"

namespace vusk::client {
namespace {

constexpr std::string_view kBlanks = " \t\n\r\f\v";

// Strips ASCII whitespace from both ends; text that is all blanks becomes empty.
std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

// Key text has the form &.<...>.H3; anything else in the secret slot is treated as a password.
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

// Reuses the packet Group rules and keeps their message, retagged as Invalid.
Result<void> validate_group(std::string_view group) {
  auto checked = packet::validate_group_app(group, "Group");
  if (!checked) return fail(ErrorCode::Invalid, checked.error().message());
  return {};
}

// whole is the full trimmed text, and the secret is its suffix, so checking whole's ending is the
// same as checking the secret's. A secret shaped like &.<...>.H3 makes an explicit Ring1Signer.
// Any other non-empty secret is a password for a Ring1AdhocSigner that resolve turns into a key
// later.
Result<Signer> parse_ring1(std::string_view whole, std::string_view rest) {
  const auto bar = rest.find('|');
  if (bar == std::string_view::npos) {
    return fail(ErrorCode::Invalid, "{} must contain '|'", "ring1 signer");
  }
  const std::string_view name = rest.substr(0, bar);
  const std::string_view secret = rest.substr(bar + 1);
  VUSK_TRY(validate_segment(name, "ring1 name"));
  if (secret.size() >= 3 && secret.starts_with("&.") && whole.ends_with(".H3")) {
    return Signer(Ring1Signer{std::string(name), Secret(secret)});
  }
  if (secret.empty()) return fail(ErrorCode::Invalid, "ring1 password cannot be empty");
  return Signer(Ring1AdhocSigner{std::string(name), Secret(secret)});
}

// Three shapes are accepted. "/user|pw", with an empty group, gives a contextual signer whose
// group comes later from derive_for. "g/user|pw" gives an adhoc signer, and "g|&.<key>.H3" gives
// an explicit signer. Key text is rejected in both user forms and required in the group-only form.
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
      return Signer(Ring2ContextualSigner{std::string(user), Secret(secret)});
    }
    VUSK_TRY(validate_group(group));
    VUSK_TRY(validate_segment(user, "ring2 username"));
    if (secret.empty()) return fail(ErrorCode::Invalid, "ring2 password cannot be empty");
    if (key_text) {
      return fail(ErrorCode::Invalid, "ring2 adhoc signer must be ring2:<group>/<user>|<password>");
    }
    // The adhoc signer keeps the whole "group/user|password" text as its credential input, the
    // same shape ring2_adhoc builds.
    return Signer(Ring2AdhocSigner{std::string(group), Secret(rest)});
  }
  if (head.empty()) return fail(ErrorCode::Invalid, "group name cannot be empty");
  VUSK_TRY(validate_group(head));
  if (!key_text) {
    return fail(ErrorCode::Invalid, "ring2 explicit signer must be ring2:<group>|&.<key>.H3");
  }
  return Signer(Ring2Signer{std::string(head), Secret(secret)});
}

}  // namespace

// Each call generates a fresh key pair and keeps only the signing half, so each anyone signer gets
// its own key.
Signer Signer::anyone() {
  return Signer(AnyoneSigner{Secret(packet::generate_signing_verifying_pair().signing_key)});
}

// Builds the credential input as group/user|password; group g, user u and password p give "g/u|p",
// matching what parse_ring2 stores.
Signer Signer::ring2_adhoc(std::string_view group, std::string_view user,
                           std::string_view password) {
  std::string input;
  input.append(group).append("/").append(user).append("|").append(password);
  return Signer(Ring2AdhocSigner{std::string(group), Secret(std::move(input))});
}

namespace {

std::string invalid_format(std::string_view trimmed) {
  return fmt::format("invalid signer format: '{}' (expected anyone, ring1:<name>|<password>, "
                     "ring1:<name>|&.<key>.H3, ring2:<group>|&.<key>.H3, or "
                     "ring2:<group>/<user>|<password>)",
                     trimmed);
}

// Empty or whitespace-only text and the word anyone both give a fresh anyone signer. "ring1:" or
// "ring2:" with nothing after it fails later for lack of '|'.
Result<Signer> parse_text(std::string_view text) {
  const std::string_view trimmed = trim(text);
  if (trimmed.empty() || trimmed == "anyone") return Signer::anyone();
  if (trimmed.size() > 5 && trimmed.starts_with("ring1:")) {
    return parse_ring1(trimmed, trimmed.substr(6));
  }
  if (trimmed.size() > 5 && trimmed.starts_with("ring2:")) return parse_ring2(trimmed.substr(6));
  return fail(ErrorCode::Invalid, "{}", invalid_format(trimmed));
}

// Copies every secret field through clone() and every name as a plain string, one branch per
// variant kind.
Signer::Variant clone_variant(const Signer::Variant& variant) {
  return std::visit(
      [](const auto& s) -> Signer::Variant {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, AnyoneSigner>) {
          return AnyoneSigner{s.signing_key.clone()};
        } else if constexpr (std::is_same_v<T, Ring1Signer>) {
          return Ring1Signer{s.ring1_name, s.signing_key.clone()};
        } else if constexpr (std::is_same_v<T, Ring1AdhocSigner>) {
          return Ring1AdhocSigner{s.ring1_name, s.token.clone()};
        } else if constexpr (std::is_same_v<T, Ring2Signer>) {
          return Ring2Signer{s.group, s.signing_key.clone()};
        } else if constexpr (std::is_same_v<T, Ring2AdhocSigner>) {
          return Ring2AdhocSigner{s.group, s.credential_input.clone()};
        } else {
          return Ring2ContextualSigner{s.username, s.password.clone()};
        }
      },
      variant);
}

}  // namespace

Signer::Signer(const Signer& other) : variant_(clone_variant(other.variant_)) {}

// Self-assignment is skipped so the variant is not cloned onto itself.
Signer& Signer::operator=(const Signer& other) {
  if (this != &other) variant_ = clone_variant(other.variant_);
  return *this;
}

ClientResult<Signer> Signer::parse(std::string_view text) {
  auto parsed = parse_text(text);
  if (!parsed) return packet_fail(parsed.error().message());
  return std::move(*parsed);
}

// Unlike parse, a blank setting is an error rather than an anyone signer.
ClientResult<Signer> Signer::parse_setting(std::string_view text) {
  if (trim(text).empty()) return packet_fail(invalid_format(""));
  return parse(text);
}

Signer Signer::ring1(std::string_view name, std::string_view signing_key) {
  return Signer(Ring1Signer{std::string(name), Secret(signing_key)});
}
Signer Signer::ring1_adhoc(std::string_view name, std::string_view password) {
  return Signer(Ring1AdhocSigner{std::string(name), Secret(password)});
}
Signer Signer::ring2(std::string_view group, std::string_view signing_key) {
  return Signer(Ring2Signer{std::string(group), Secret(signing_key)});
}
Signer Signer::ring2_contextual(std::string_view user, std::string_view password) {
  return Signer(Ring2ContextualSigner{std::string(user), Secret(password)});
}

// A non-contextual signer comes back as an unchanged copy. A contextual one is paired with the
// validated group into a ring2 adhoc signer, which still needs resolve.
ClientResult<Signer> Signer::derive_for(std::string_view group) const {
  const auto* contextual = std::get_if<Ring2ContextualSigner>(&variant_);
  if (contextual == nullptr) return *this;
  auto checked = validate_group(group);
  if (!checked) return packet_fail(checked.error().message());
  return ring2_adhoc(group, contextual->username, contextual->password.view());
}

// For a ring1 adhoc signer, the password, ring1 name, greeting PHC parameters and repo key yield a
// token, and the token yields the member signing key. A ring2 adhoc signer derives its key from
// the credential input alone. Other kinds are left unchanged. In both adhoc branches the new
// Signer is built completely from the adhoc fields before assignment replaces the variant that the
// pointer refers to.
ClientResult<void> Signer::resolve(const Greeting& greeting) {
  if (const auto* adhoc = std::get_if<Ring1AdhocSigner>(&variant_)) {
    VUSK_ASSIGN_OR_RETURN(const auth::PhcParams params, auth::parse_phc(greeting.phc));
    VUSK_ASSIGN_OR_RETURN(const Secret token,
                          auth::derive_adhoc_key(adhoc->token.view(), adhoc->ring1_name,
                                                 greeting.repo_verifying_key, params));
    auto key = vuskd::acl::derive_ring1_member_signing_key(token.view(), adhoc->ring1_name,
                                                           greeting.repo_verifying_key);
    if (!key) return packet_fail(fmt::format("adhoc key derivation failed: {}", key.error().message()));
    *this = Signer(Ring1Signer{adhoc->ring1_name, std::move(*key)});
    return {};
  }
  if (const auto* adhoc = std::get_if<Ring2AdhocSigner>(&variant_)) {
    VUSK_ASSIGN_OR_RETURN(Secret key,
                          auth::derive_ring2_adhoc_signing_key(adhoc->credential_input.view()));
    *this = Signer(Ring2Signer{adhoc->group, std::move(key)});
    return {};
  }
  return {};
}

// Resolved means build_request can seal with this signer without another derive_for or resolve
// call.
bool Signer::is_resolved() const {
  return std::holds_alternative<AnyoneSigner>(variant_) ||
         std::holds_alternative<Ring1Signer>(variant_) ||
         std::holds_alternative<Ring2Signer>(variant_);
}

// Picks the key, group and location by kind; group stays repo except for ring2, which uses its own
// group. With repo r and session s, anyone gives r/anyone/s, ring1 name n gives r/n/s and ring2
// gives r/s. Unresolved kinds fail with a hint naming the missing call, and the timestamp is taken
// at call time.
ClientResult<std::string> Signer::build_request(std::string_view command, std::string_view data,
                                                const Greeting& greeting,
                                                std::span<const packet::HeaderPair> extra) const {
  std::string_view key;
  std::string group = "repo";
  std::string location;
  if (const auto* s = std::get_if<AnyoneSigner>(&variant_)) {
    key = s->signing_key.view();
    location = greeting.repo_name + "/anyone/" + greeting.session_id;
  } else if (const auto* s1 = std::get_if<Ring1Signer>(&variant_)) {
    key = s1->signing_key.view();
    location = greeting.repo_name + "/" + s1->ring1_name + "/" + greeting.session_id;
  } else if (const auto* s2 = std::get_if<Ring2Signer>(&variant_)) {
    key = s2->signing_key.view();
    group = s2->group;
    location = greeting.repo_name + "/" + greeting.session_id;
  } else if (std::holds_alternative<Ring2ContextualSigner>(variant_)) {
    return packet_fail("contextual signer not resolved; call derive_for() first");
  } else {
    return packet_fail("adhoc signer not resolved; call hello() first");
  }
  const packet::Tai tai = packet::Tai::now();
  // STORE carries a whole packet, which may exceed the 32 MiB of other data.
  auto sealed = command == kStoreWord
                    ? packet::create_store_request_seal(key, group, command, location, tai.text(), extra, data)
                    : packet::create_seal(key, group, command, location, tai.text(), extra, data);
  if (!sealed) return packet_fail(sealed.error().message());
  return std::move(*sealed);
}

// Prints kind and names only; every secret field shows as <redacted>.
std::string Signer::debug() const {
  return std::visit(
      [](const auto& s) -> std::string {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, AnyoneSigner>) {
          return "Anyone { signing_key: <redacted> }";
        } else if constexpr (std::is_same_v<T, Ring1Signer>) {
          return fmt::format("Ring1 {{ ring1_name: \"{}\", signing_key: <redacted> }}", s.ring1_name);
        } else if constexpr (std::is_same_v<T, Ring1AdhocSigner>) {
          return fmt::format("Ring1Adhoc {{ ring1_name: \"{}\", token: <redacted> }}", s.ring1_name);
        } else if constexpr (std::is_same_v<T, Ring2Signer>) {
          return fmt::format("Ring2 {{ group: \"{}\", signing_key: <redacted> }}", s.group);
        } else if constexpr (std::is_same_v<T, Ring2AdhocSigner>) {
          return fmt::format("Ring2Adhoc {{ group: \"{}\", credential_input: <redacted> }}", s.group);
        } else {
          return fmt::format("Ring2Contextual {{ username: \"{}\", password: <redacted> }}",
                             s.username);
        }
      },
      variant_);
}

}  // namespace vusk::client
