#pragma once
// Request authentication: who a parsed request comes from.
//
// AuthenticatedIdentity is the only identity the command handlers accept,
// and only this module makes one: an identity read from request text (say
// a ring1 named "ring0", which the access rules trust) never reaches a
// permission check without passing authentication first.
//
// authenticate_request, by request type:
//   Null       Internal, unchecked (only HELLO gets this far)
//   Anyone     in a session: bound to it, TAI within the window; without a
//              greeting only as a stateless request (session id
//              "stateless", any repo name) -> Ring1 "anyone"
//   Ring1Seal  bound, TAI within the window, the ring1's setup loaded, the
//              key one of its members, the setup not expired -> Ring1
//   GroupSeal  bound, TAI within the window, the group's setup loaded and
//              not expired; its member lists resolved -> Ring2 for a
//              member key, Ring2Guest for any other
// Without a greeting every other request fails with "HELLO_REQUIRED". The
// window is 300 s either side of `now`, bounds included, whole seconds.

#include <cstdint>
#include <optional>
#include <string_view>

#include "vusk/common/result.hpp"
#include "vusk/vuskd/acl/identity.hpp"
#include "commands/greeting.hpp"
#include "vusk/vuskd/repository/repository.hpp"
#include "vusk/vuskd/request/parse_request.hpp"

namespace vusk::vuskd::auth {

inline constexpr std::int64_t kTaiToleranceSeconds = 300;

class AuthenticatedIdentity {
 public:
  const acl::Identity& get() const { return identity_; }

 private:
  friend class IdentityMint;  // defined by the authentication code alone
  explicit AuthenticatedIdentity(acl::Identity identity) : identity_(std::move(identity)) {}

  acl::Identity identity_;
};

// The identity of a request, or the failure's message (answered as ERROR
// UNAUTHORIZED). `now` is the daemon's TAI.
Result<AuthenticatedIdentity> authenticate_request(
    const request::ParsedRequest& request, repository::Repository& repo,
    const std::optional<commands::SessionGreeting>& greeting, const packet::Tai& now);

// The Internal identity of a Null request; nothing for any other request.
std::optional<AuthenticatedIdentity> null_request_identity(const request::ParsedRequest& request);

// "missing repo-name in Location", "missing session-id in Location", "INVALID
// repo mismatch: ...", "INVALID session: Location session-id '<sid>' doesn't
// match greeting '<sid>'".
Result<void> validate_session_binding(const request::RequestIdentity& identity,
                                      const commands::SessionGreeting& greeting);

// The TAI parser's message, "INVALID TAI too old: ..." or "INVALID TAI too
// far future: ...".
Result<void> validate_tai_tolerance(std::string_view tai, const packet::Tai& now);

Result<acl::Identity> validate_ring1_seal(const request::ParsedRequest& request,
                                          repository::Repository& repo,
                                          const commands::SessionGreeting& greeting,
                                          const packet::Tai& now);

Result<acl::Identity> validate_ring2_seal(const request::ParsedRequest& request,
                                          repository::Repository& repo,
                                          const commands::SessionGreeting& greeting,
                                          const packet::Tai& now);

}  // namespace vusk::vuskd::auth
