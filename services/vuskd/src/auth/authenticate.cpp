/*
 * Decides who sent a parsed request. authenticate_request switches on the request type: it keeps
 * Internal for Null and sends Anyone, Ring1Seal and GroupSeal requests to their checkers. Each
 * seal checker first requires its identity fields, then checks the Location binding against the
 * session greeting, then the TAI window, then the ring setup read from the Repository. A result
 * leaves only through IdentityMint, the one class allowed to build an AuthenticatedIdentity.
 */
#include "auth/authenticate.hpp"

#include "vusk/common/fail.hpp"

#include <algorithm>
#include <charconv>

#include "vusk/common/log.hpp"
#include "vusk/common/wire_words.hpp"
#include "vusk/vuskd/members.hpp"

namespace vusk::vuskd::auth {

// The one maker of authenticated identities.
class IdentityMint {
 public:
  // Any acl::Identity passed here becomes authenticated, so callers must pass only identities they
  // have already checked.
  static AuthenticatedIdentity mint(acl::Identity identity) {
    return AuthenticatedIdentity(std::move(identity));
  }
};

namespace {

using request::ParsedRequest;
using request::RequestType;

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = vusk::log::get("vuskd::auth");
  return log;
}

// Reads the leading ten characters as a decimal count of seconds and ignores the rest; if they
// don't parse, the result stays 0. The text must hold at least ten characters.
std::int64_t seconds_of(std::string_view tai_text) {
  std::int64_t seconds = 0;
  std::from_chars(tai_text.data(), tai_text.data() + 10, seconds);
  return seconds;
}

// A missing TAI fails before any window check.
Result<void> require_tai(const request::RequestIdentity& identity, const packet::Tai& now) {
  if (!identity.tai) return fail("missing TAI header");
  return validate_tai_tolerance(*identity.tai, now);
}

Result<acl::Identity> anyone(const ParsedRequest& request,
                             const std::optional<commands::SessionGreeting>& greeting,
                             const packet::Tai& now) {
  // Without a greeting the hello-required text is returned, so the client learns that it must
  // greet first.
  if (!request.identity) {
    return fail("{}", greeting ? std::string_view("missing identity for anyone request") : wire::kHelloRequired);
  }
  const request::RequestIdentity& id = *request.identity;
  // Inside a session the binding and the TAI are checked; the stateless path instead requires the
  // stateless session id and a repo name of any value.
  if (greeting) {
    VUSK_TRY(validate_session_binding(id, *greeting));
    VUSK_TRY(require_tai(id, now));
    vusk::log::debug(*logger(), "validate_anyone_seal: authenticated as anyone");
  } else {
    if (id.session_id != request::kStatelessSessionId) return fail("{}", wire::kHelloRequired);
    VUSK_TRY(require_tai(id, now));
    if (!id.repo_name) return fail("missing repo-name in Location");
    vusk::log::debug(*logger(), "validate_stateless_anyone: authenticated as anyone (stateless)");
  }
  // ring1_exists is true even though no "anyone" setup is read here.
  return acl::Identity(acl::Ring1{"anyone", true});
}

}  // namespace

Result<void> validate_session_binding(const request::RequestIdentity& identity,
                                      const commands::SessionGreeting& greeting) {
  // The checks fail in this order: repo name missing, session id missing, repo mismatch, session
  // mismatch. Both comparisons are exact.
  if (!identity.repo_name) return fail("missing repo-name in Location");
  if (!identity.session_id) return fail("missing session-id in Location");
  if (*identity.repo_name != greeting.repo_name) {
    return fail("INVALID repo mismatch: Location repo-name '{}' doesn't match greeting '{}'",
                *identity.repo_name, greeting.repo_name);
  }
  if (*identity.session_id != greeting.session_id) {
    return fail("INVALID session: Location session-id '{}' doesn't match greeting '{}'",
                *identity.session_id, greeting.session_id);
  }
  return {};
}

Result<void> validate_tai_tolerance(std::string_view tai, const packet::Tai& now) {
  // The text is parsed first, so seconds_of reads only a well-formed TAI.
  VUSK_TRY(packet::parse_tai(tai));
  // For example, with now at 1000 s a request at 1300 gives diff 300 and passes, 1301 fails, 700
  // passes and 699 fails as too old.
  const std::int64_t diff = seconds_of(tai) - seconds_of(now.text());
  if (diff < -kTaiToleranceSeconds) {
    return fail("INVALID TAI too old: request TAI {} is {} seconds in the past (max {} seconds)",
                tai, -diff, kTaiToleranceSeconds);
  }
  if (diff > kTaiToleranceSeconds) {
    return fail(
        "INVALID TAI too far future: request TAI {} is {} seconds in the future (max {} seconds)",
        tai, diff, kTaiToleranceSeconds);
  }
  return {};
}

Result<acl::Identity> validate_ring1_seal(const ParsedRequest& request,
                                          repository::Repository& repo,
                                          const commands::SessionGreeting& greeting,
                                          const packet::Tai& now) {
  // Field presence is checked before the binding and the TAI, so a request without Seal-By fails
  // with that message even if its session is wrong.
  if (!request.identity) return fail("missing identity for ring1 seal request");
  const request::RequestIdentity& id = *request.identity;
  if (!id.ring1_name) return fail("missing ring1_name");
  if (!id.seal_by) return fail("missing Seal-By");
  VUSK_TRY(validate_session_binding(id, greeting));
  VUSK_TRY(require_tai(id, now));

  const std::string& name = *id.ring1_name;
  // The setup is looked up only after the binding and TAI checks pass.
  auto config = repo.get_ring1_config(name);
  if (!config) return fail("NOT_FOUND ring1 '{}' has no setup packet", name);
  if (!config->acl.valid) {
    return fail("INVALID config: Ring1 '{}': {}", name, config->acl.error.value_or("unknown"));
  }
  const auto& members = config->members;
  // Seal-By must exactly match one member key's text, for example a V-typed key derived from a
  // secret token.
  if (std::find(members.begin(), members.end(), *id.seal_by) == members.end()) {
    return fail("UNAUTHORIZED not a member: key '{}' not in Ring1 '{}' members", *id.seal_by,
                name);
  }
  // Expiry is checked after membership, so a non-member gets "not a member" even when the setup
  // has expired.
  VUSK_TRY(config->acl.check_expired_at("ring1", now.text()));
  vusk::log::debug(*logger(), "validate_ring1_seal: ring1={} key={} authenticated", name, *id.seal_by);
  return acl::Identity(acl::Ring1{name, true});
}

Result<acl::Identity> validate_ring2_seal(const ParsedRequest& request,
                                          repository::Repository& repo,
                                          const commands::SessionGreeting& greeting,
                                          const packet::Tai& now) {
  if (!request.identity) return fail("missing identity for seal request");
  const request::RequestIdentity& id = *request.identity;
  if (!id.group) return fail("missing group_name");
  if (!id.seal_by) return fail("missing Seal-By");
  VUSK_TRY(validate_session_binding(id, greeting));
  VUSK_TRY(require_tai(id, now));

  const std::string& group = *id.group;
  auto config = repo.get_ring2_config(group);
  if (!config) {
    return fail(
        "NOT_FOUND ring2 setup '{}' has no setup packet (create with: ring-admin ring2-setup {})",
        group, group);
  }
  if (!config->acl.valid) {
    return fail("INVALID config: Ring2 '{}': {}", group, config->acl.error.value_or("unknown"));
  }
  // Unlike the Ring1 path, expiry is checked here before any membership question.
  VUSK_TRY(config->acl.check_expired_at("ring2", now.text()));

  // The lookup is made with the Internal identity, the group and the greeting's seal_by.
  auto members = resolve_members(repo, acl::Identity(acl::Internal{}), group, greeting.seal_by);
  std::vector<Member> list;
  if (members) {
    list = std::move(*members);
  } else if (members.error().kind() != MembersError::Kind::NoSeal) {
    return fail("MEMBERS resolution failed: {}", members.error().message());
  }
  const bool member = std::any_of(list.begin(), list.end(),
                                  [&](const Member& m) { return m.key == *id.seal_by; });
  // A Seal-By key that matches no member becomes a guest rather than a failure.
  if (member) {
    vusk::log::debug(*logger(), "validate_ring2_seal: group={} key={} authenticated as member", group,
                    *id.seal_by);
    return acl::Identity(acl::Ring2{group, *id.seal_by});
  }
  vusk::log::debug(*logger(), "validate_ring2_seal: group={} key={} authenticated as guest", group,
                  *id.seal_by);
  return acl::Identity(acl::Ring2Guest{group, *id.seal_by});
}

Result<AuthenticatedIdentity> authenticate_request(
    const ParsedRequest& request, repository::Repository& repo,
    const std::optional<commands::SessionGreeting>& greeting, const packet::Tai& now) {
  // Starts as Internal so a Null request needs no case body; every other case replaces it.
  Result<acl::Identity> identity = acl::Identity(acl::Internal{});
  switch (request.request_type) {
    case RequestType::Null: break;
    case RequestType::Anyone: identity = anyone(request, greeting, now); break;
    case RequestType::Ring1Seal:
      // The greeting is checked before validate_ring1_seal, which takes it by reference.
      if (!greeting) return fail("{}", wire::kHelloRequired);
      identity = validate_ring1_seal(request, repo, *greeting, now);
      break;
    case RequestType::GroupSeal:
      if (!greeting) return fail("{}", wire::kHelloRequired);
      identity = validate_ring2_seal(request, repo, *greeting, now);
      break;
  }
  // Errors pass through unchanged; only a success is minted.
  if (!identity) return Unexpected(std::move(identity).error());
  return IdentityMint::mint(std::move(*identity));
}

// Gives Internal without any check, and only for Null requests.
std::optional<AuthenticatedIdentity> null_request_identity(const ParsedRequest& request) {
  if (request.request_type != RequestType::Null) return std::nullopt;
  return IdentityMint::mint(acl::Identity(acl::Internal{}));
}

}  // namespace vusk::vuskd::auth
