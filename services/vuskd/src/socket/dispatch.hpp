#pragma once
// dispatch_sync_command: runs one authenticated one-shot request (HELLO,
// GET, HEADERS, LIST, TIPS, STORE, DETACH, MEMBERS; words without a handler here are answered
// "unknown command") and gives the reply bytes. GET's reply is the stored
// packet itself; every other success is a Seal signed with the repository
// key: Group "repo", App the command word, Location "<repo name>/<request's
// session id or 0>", TAI now. A handler failure becomes an ERROR reply.
//
// Errors of the dispatcher itself, which the session answers FATAL
// INTERNAL: "NOT_FOUND ring0 keys" (no repository key for a sealed reply),
// the Seal writer's message, "INTERNAL repo key mismatch", the Null
// builder's message for a HELLO reply.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vusk/common/result.hpp"
#include "vusk/packet/tai.hpp"
#include "auth/authenticate.hpp"
#include "commands/greeting.hpp"
#include "vusk/vuskd/repository/repository.hpp"
#include "vusk/vuskd/request/parse_request.hpp"
#include "socket/listener_config.hpp"
#include "socket/reply_key.hpp"

namespace vusk::vuskd::socket {

struct SyncDispatchOutput {
  std::string response;  // the whole reply packet, unless `packet` is set
  // The greeting the session keeps: new or reused for HELLO, the given one otherwise.
  std::optional<commands::SessionGreeting> greeting;
  // GET's reply instead: the stored packet, sent from its parts.
  std::optional<repository::PacketBody> packet = std::nullopt;
};

// `keys` keeps the repository key pair between calls of one session; none
// looks it up for this call alone.
Result<SyncDispatchOutput> dispatch_sync_command(
    request::ParsedRequest request, const auth::AuthenticatedIdentity& identity,
    const std::shared_ptr<repository::Repository>& repo,
    const std::shared_ptr<const ListenerConfig>& config,
    std::optional<commands::SessionGreeting> greeting, ReplyKeyCache* keys = nullptr);

// A Null reply carrying the error line "<kind> <type> <detail>" (kind
// ERROR or FATAL); fails only when the Null writer refuses.
Result<std::string> null_response_bytes(std::string_view kind, std::string_view type,
                                        std::string_view detail);

}  // namespace vusk::vuskd::socket
