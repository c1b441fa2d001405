#pragma once
// Stateless requests over UDP: one request per datagram, one reply
// datagram. Only stateless GET and HEADERS (a Seal signed as anyone with
// session id "stateless"); a GET is answered with the stored packet
// itself, unsealed, as on every transport.
//
// Checks in order, each answered with a Null ERROR <type> <detail>:
//   INVALID unparseable request
//   INVALID UDP requires stateless request
//   INVALID UDP supports GET and HEADERS only
//   INVALID command disabled: <word>
//   UNAUTHORIZED <the authenticator's message>
// then the one-shot dispatcher (no answer when it fails).

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "vusk/common/result.hpp"
#include "vusk/packet/tai.hpp"
#include "auth/authenticate.hpp"
#include "vusk/vuskd/repository/repository.hpp"
#include "vusk/vuskd/request/parse_request.hpp"
#include "socket/listener_config.hpp"

namespace vusk::vuskd::udp {

// Null ERROR <type> <detail> without a final line feed; nothing when the
// packet cannot be built.
std::optional<std::string> error_response(std::string_view type, std::string_view detail);

// What the checks before dispatch decide: the request and its identity to
// dispatch, or the error reply to send (nothing: send nothing).
struct Admitted {
  request::ParsedRequest request;
  auth::AuthenticatedIdentity identity;
};
using Admission = std::variant<Admitted, std::optional<std::string>>;

Admission admit_datagram(std::string bytes, repository::Repository& repo,
                         const socket::ListenerConfig& config, const packet::Tai& now);

}  // namespace vusk::vuskd::udp
