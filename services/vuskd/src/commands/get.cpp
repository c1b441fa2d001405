// GET and HEADERS: one stored packet, whole or its head.
#include <fmt/format.h>

#include "vusk/common/log.hpp"
#include "vusk/common/utf8.hpp"
#include "commands/read_commands.hpp"

namespace vusk::vuskd::commands {
namespace {

// Below this a file is read rather than sent from the file: a read and one
// write cost less than a write, a sendfile and the second segment.
constexpr std::size_t kGetInlineFileMost = 64 << 10;

}  // namespace

CommandResult<packet::URC> parse_urc_argument(std::string_view data) {
  if (!is_valid_utf8(data)) {
    return Unexpected(CommandError::make(wire::kInvalid, "URC Expected utf-8 argument"));
  }
  auto urc = packet::URC::parse(std::string(data));
  if (!urc) {
    return Unexpected(CommandError::make(wire::kInvalid, "URC " + urc.error().message()));
  }
  return std::move(*urc);
}

CommandResult<repository::PacketBody> handle_get(const auth::AuthenticatedIdentity& identity,
                                                 const request::ParsedRequest& request,
                                                 repository::Repository& repo) {
  static const auto log = vusk::log::get("vuskd::commands::get");
  VUSK_ASSIGN_OR_RETURN(const packet::URC urc, parse_urc_argument(request.data()));
  auto bytes = repo.get_body(urc, identity.get());
  if (!bytes) return Unexpected(CommandError::from_repo_error(bytes.error(), wire::kNotFound));
  vusk::log::debug(*log, "GET payload length {}", bytes->size());
  // A small stored Blob goes out with its head in one write.
  repository::take_small_file(*bytes, kGetInlineFileMost);
  return std::move(*bytes);
}

CommandResult<std::string> handle_headers(const auth::AuthenticatedIdentity& identity,
                                          request::ParsedRequest request,
                                          repository::Repository& repo) {
  static const auto log = vusk::log::get("vuskd::commands::headers");
  VUSK_ASSIGN_OR_RETURN(const packet::URC urc, parse_urc_argument(request.data()));
  vusk::log::trace(*log, "HEADERS {}", urc.debug_string());
  // Cut at the first LF pair, which ends a stored packet's head; its data
  // is not read.
  auto head = repo.get_head(urc, identity.get());
  if (!head) return Unexpected(CommandError::from_repo_error(head.error(), wire::kNotFound));
  vusk::log::debug(*log, "HEADERS payload length {}", head->size());
  return std::move(*head);
}

}  // namespace vusk::vuskd::commands
