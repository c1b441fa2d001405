/*
 * Runs the checks a UDP datagram must pass before dispatch, in a fixed order, turning the first
 * failure into a Null ERROR reply and a pass into the parsed request with its authenticated
 * identity.
 */
#include "udp/udp_datagram.hpp"

#include "vusk/common/wire_words.hpp"
#include "socket/dispatch.hpp"

namespace vusk::vuskd::udp {
namespace {

// Kept as std::string so they compare directly with the parsed command word.
const std::string kGet(wire::command::kGet);
const std::string kHeaders(wire::command::kHeaders);

}  // namespace

std::optional<std::string> error_response(std::string_view type, std::string_view detail) {
  auto bytes = socket::null_response_bytes(wire::reply::kError, type, detail);
  // A reply that cannot be built becomes nothing, which tells the caller to send no datagram.
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

Admission admit_datagram(std::string bytes, repository::Repository& repo,
                         const socket::ListenerConfig& config, const packet::Tai& now) {
  auto parsed = request::parse_request(std::move(bytes));
  if (!parsed) return error_response(wire::kInvalid, "unparseable request");
  if (!parsed->is_stateless()) return error_response(wire::kInvalid, "UDP requires stateless request");
  if (parsed->command != kGet && parsed->command != kHeaders) {
    return error_response(wire::kInvalid, "UDP supports GET and HEADERS only");
  }
  if (config.is_disabled(parsed->command)) {
    return error_response(wire::kInvalid, "command disabled: " + parsed->command);
  }
  auto identity = auth::authenticate_request(*parsed, repo, std::nullopt, now);
  if (!identity) return error_response(wire::kUnauthorized, identity.error().full());
  return Admitted{std::move(*parsed), std::move(*identity)};
}

}  // namespace vusk::vuskd::udp
