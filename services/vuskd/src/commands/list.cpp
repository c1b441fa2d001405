// LIST and TIPS: what lies below an address, and its current tips.
#include <fmt/format.h>

#include "vusk/common/log.hpp"
#include "commands/read_commands.hpp"

namespace vusk::vuskd::commands {
namespace {

// LF goes only between lines, with none at the end. {"a","b"} gives "a\nb", and an empty list
// gives empty text.
std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out.append(lines[i]);
  }
  return out;
}

// Both LIST and TIPS parse the URC as GET does and then mark it as a listing before the repository
// is asked.
CommandResult<packet::URC> listing_argument(const request::ParsedRequest& request) {
  VUSK_ASSIGN_OR_RETURN(packet::URC urc, parse_urc_argument(request.data()));
  return std::move(urc).set_listing(true);
}

}  // namespace

CommandResult<std::string> handle_list(const auth::AuthenticatedIdentity& identity,
                                       request::ParsedRequest request,
                                       repository::Repository& repo) {
  static const auto log = vusk::log::get("vuskd::commands::list");
  VUSK_ASSIGN_OR_RETURN(const packet::URC urc, listing_argument(request));
  vusk::log::trace(*log, "LIST {}", urc.debug_string());
  auto entries = repo.list(urc, identity.get());
  // wire::kInternal is the fallback code given to from_repo_error for a failed listing.
  if (!entries) return Unexpected(CommandError::from_repo_error(entries.error(), wire::kInternal));
  return join_lines(*entries);
}

CommandResult<std::string> handle_tips(const auth::AuthenticatedIdentity& identity,
                                       request::ParsedRequest request,
                                       repository::Repository& repo) {
  static const auto log = vusk::log::get("vuskd::commands::tips");
  VUSK_ASSIGN_OR_RETURN(const packet::URC urc, listing_argument(request));
  vusk::log::trace(*log, "TIPS {}", urc.debug_string());
  // A plain text search made after parsing: any URC whose text holds "|/plex" fails with INVALID
  // before the repository is queried.
  if (urc.text().find("|/plex") != std::string::npos) {
    return Unexpected(CommandError::make(wire::kInvalid,
                                         "coordinate_version: TIPS does not accept |/plex/"));
  }
  auto lines = repo.tips(urc, identity.get());
  if (!lines) return Unexpected(CommandError::from_repo_error(lines.error(), wire::kInternal));
  return join_lines(*lines);
}

}  // namespace vusk::vuskd::commands
