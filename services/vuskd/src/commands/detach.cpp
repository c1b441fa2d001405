// DETACH: one stored Plex or Seal out of the coordinate index.
#include "vusk/common/log.hpp"
#include "vusk/common/utf8.hpp"
#include "vusk/packet/thin.hpp"
#include "commands/store.hpp"

namespace vusk::vuskd::commands {

CommandResult<std::string> handle_detach(const auth::AuthenticatedIdentity& identity,
                                         request::ParsedRequest request,
                                         repository::Repository& repo) {
  static const auto log = vusk::log::get("vuskd::commands::detach");
  const std::string_view data = request.data();
  vusk::log::trace(*log, "handling detach {}", lossy_utf8(data));
  // Only ring0 may detach; nobody else learns anything about the argument.
  if (!repo.is_ring0(identity.get())) {
    return Unexpected(CommandError::make(wire::kForbidden, "DETACH requires ring0 identity"));
  }
  if (!is_valid_utf8(data)) {
    return Unexpected(CommandError::make(wire::kInvalid, "hash Expected utf-8 argument"));
  }
  if (auto valid = packet::validate_packet_hash(data); !valid) {
    return Unexpected(CommandError::make(wire::kInvalid, "hash " + valid.error().message()));
  }
  vusk::log::info(*log, "DETACH {}", data);
  auto detached = repo.detach(data, identity.get());
  if (!detached) {
    // DETACH tells apart only NOT_FOUND and FORBIDDEN; an error made
    // without a code is read by the leading word of its message.
    const vusk::Error& error = detached.error();
    const std::string message = error.full();
    std::string_view type = wire::kInternal;
    if (error.code() == ErrorCode::NotFound) {
      type = wire::kNotFound;
    } else if (error.code() == ErrorCode::Forbidden) {
      type = wire::kForbidden;
    } else if (error.code() == ErrorCode::Unspecified) {
      if (message.size() >= 9 && message.starts_with(wire::kNotFound)) {
        type = wire::kNotFound;
      } else if (message.starts_with(wire::kForbidden)) {
        type = wire::kForbidden;
      }
    }
    return Unexpected(CommandError::make(type, message));
  }
  return std::string("OK");
}

}  // namespace vusk::vuskd::commands
