/*
 * HELLO and GET are answered directly. Every other word goes to its handler, and the handler's
 * text is either sealed with the repository key or, on failure, turned into an ERROR Null reply.
 * The greeting passes through every path unchanged, except HELLO, which builds one when the
 * session has none. The key pair comes from the session's cache when one is given, and from a
 * fresh lookup otherwise.
 */
#include "socket/dispatch.hpp"

#include "vusk/common/fail.hpp"

#include <fmt/format.h>

#include "vusk/common/wire_words.hpp"
#include "vusk/packet/build.hpp"
#include "vusk/packet/null_writer.hpp"
#include "vusk/packet/packet.hpp"
#include "commands/pac.hpp"
#include "commands/read_commands.hpp"
#include "commands/members_command.hpp"
#include "commands/store.hpp"

namespace vusk::vuskd::socket {
namespace {

constexpr std::string_view kHello = wire::command::kHello;
constexpr std::string_view kGet = wire::command::kGet;
constexpr std::string_view kHeaders = wire::command::kHeaders;
constexpr std::string_view kList = wire::command::kList;
constexpr std::string_view kTips = wire::command::kTips;
constexpr std::string_view kAdd = wire::command::kAdd;
constexpr std::string_view kStore = wire::command::kStore;
constexpr std::string_view kDetach = wire::command::kDetach;
constexpr std::string_view kMembers = wire::command::kMembers;

// Without a cache the key pair is looked up for this call alone; a missing pair comes back empty
// and each caller decides what that means.
std::shared_ptr<const RepoKeyPair> key_pair(repository::Repository& repo, ReplyKeyCache* keys) {
  return keys ? keys->get(repo) : lookup_repo_key_pair(repo);
}

Result<std::string> seal_reply(repository::Repository& repo, ReplyKeyCache* keys,
                               std::string_view app, std::string_view location,
                               std::string_view data) {
  const std::shared_ptr<const RepoKeyPair> pair = key_pair(repo, keys);
  if (!pair) return fail(ErrorCode::NotFound, "NOT_FOUND ring0 keys");
  const packet::Tai now = packet::Tai::now();
  const std::span<const packet::HeaderPair> none;
  // A prepared signer is used when the pair has one, otherwise the raw signing key; both branches
  // seal the same group, app, location, time text and an empty header list.
  auto seal = pair->prepared
                  ? packet::create_seal(*pair->prepared, "repo", app, location, now.text(), none,
                                        data)
                  : packet::create_seal(pair->signing_key.view(), "repo", app, location,
                                        now.text(), none, data);
  if (!seal) return fail(ErrorCode::Internal, seal.error().message());
  // The sealed bytes are unpacked again and their signer is compared with the stored verification
  // key. A pair whose halves do not match therefore fails as Internal, instead of sending a reply
  // the client cannot verify.
  const auto seal_by = packet::Packet::from_trusted_view(*seal).unpack().seal_by;
  if (!seal_by || *seal_by != pair->verification_key) return fail(ErrorCode::Internal, "INTERNAL repo key mismatch");
  return std::move(*seal);
}

Result<SyncDispatchOutput> error_reply(const commands::CommandError& error,
                                       std::optional<commands::SessionGreeting> greeting) {
  VUSK_ASSIGN_OR_RETURN(std::string bytes,
                        null_response_bytes(wire::reply::kError, error.error_type, error.detail));
  return SyncDispatchOutput{std::move(bytes), std::move(greeting)};
}

}  // namespace

Result<std::string> null_response_bytes(std::string_view kind, std::string_view type,
                                        std::string_view detail) {
  // The three parts are joined with single spaces into the Null frame's text; writer failures keep
  // only their message.
  auto bytes = packet::NullWriter::new_frame(fmt::format("{} {} {}", kind, type, detail));
  if (!bytes) return fail(bytes.error().message());
  return std::move(*bytes);
}

Result<SyncDispatchOutput> dispatch_sync_command(
    request::ParsedRequest request, const auth::AuthenticatedIdentity& identity,
    const std::shared_ptr<repository::Repository>& repo,
    const std::shared_ptr<const ListenerConfig>& config,
    std::optional<commands::SessionGreeting> greeting, ReplyKeyCache* keys) {
  repository::Repository& r = *repo;
  if (request.command == kHello) {
    const packet::Tai now = packet::Tai::now();
    // A session that already has a greeting reuses it, so repeated HELLOs report the same values.
    // Only the first HELLO builds one, with no verification key when the key pair is missing.
    if (!greeting) {
      const auto pair = key_pair(r, keys);
      greeting = commands::make_greeting(
          r, now, pair ? std::optional<std::string_view>(pair->verification_key) : std::nullopt);
    }
    VUSK_ASSIGN_OR_RETURN(std::string reply, commands::hello_reply(r, *config, *greeting, now));
    return SyncDispatchOutput{std::move(reply), std::move(greeting)};
  }
  if (request.command == kGet) {
    auto packet = commands::handle_get(identity, request, r);
    if (!packet) return error_reply(packet.error(), std::move(greeting));
    // The empty response string tells the caller to send the stored packet in the third field
    // instead.
    return SyncDispatchOutput{std::string(), std::move(greeting), std::move(*packet)};
  }

  // The session id falls back to "0" when the request carries no identity or no session id; a repo
  // named "main" then gives "main/0".
  const std::string location = fmt::format(
      "{}/{}", *r.get_repo_name(),
      request.identity && request.identity->session_id ? *request.identity->session_id : "0");
  const std::string app = request.command;
  // This error stays in place for any word not matched below, so an unknown word becomes an ERROR
  // reply rather than a dispatcher failure.
  commands::CommandResult<std::string> data =
      Unexpected(commands::CommandError::make(commands::wire::kInvalid, "unknown command"));
  if (app == kHeaders) {
    data = commands::handle_headers(identity, std::move(request), r);
  } else if (app == kList) {
    data = commands::handle_list(identity, std::move(request), r);
  } else if (app == kTips) {
    data = commands::handle_tips(identity, std::move(request), r);
  } else if (app == kAdd) {
    data = commands::pac::handle_pac(identity, std::move(request), r);
  } else if (app == kStore) {
    data = commands::handle_store(identity, std::move(request), r);
  } else if (app == kDetach) {
    data = commands::handle_detach(identity, std::move(request), r);
  } else if (app == kMembers) {
    data = commands::handle_members(identity, std::move(request), r);
  }
  // Handler failures still return success, carrying an ERROR reply; only sealing failures leave
  // this function as errors.
  if (!data) return error_reply(data.error(), std::move(greeting));
  VUSK_ASSIGN_OR_RETURN(std::string sealed, seal_reply(r, keys, app, location, *data));
  return SyncDispatchOutput{std::move(sealed), std::move(greeting)};
}

}  // namespace vusk::vuskd::socket
