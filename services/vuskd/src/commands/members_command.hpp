#pragma once
// MEMBERS: the flat member list of a ring2 group.
//
// The argument is the data's first line (without its LF and a CR before
// it; the rest is ignored), either a members address
// "//<group>/admin/members/|/seal/<V key>" (any "//" text holding a "/")
// or the shorthand "//<group>", which names the members Seal signed by the
// repository key. The reply is one line per member, "<V key>" or
// "<V key> <tag> <tag>...", joined by LF without a final LF; no members
// gives empty data. Failures in check order, before any lookup:
//   INVALID   "arguments Expected utf-8 argument"
//   INVALID   "URC must start with //"
//   INVALID   "coordinate_version must be |/seal/<verification-key>"
//   INVALID   "group name " and the group check's message (shorthand)
//   NOT_FOUND "repo default key: no keys entries" (shorthand)
// then the resolution's error, as map_members_error gives it.

#include <string>

#include "auth/authenticate.hpp"
#include "commands/command_error.hpp"
#include "vusk/vuskd/members.hpp"
#include "vusk/vuskd/repository/repository.hpp"
#include "vusk/vuskd/request/parse_request.hpp"

namespace vusk::vuskd::commands {

CommandResult<std::string> handle_members(const auth::AuthenticatedIdentity& identity,
                                          request::ParsedRequest request,
                                          repository::Repository& repo);

// The wire type and detail of a membership resolution failure.
CommandError map_members_error(const MembersError& error);

}  // namespace vusk::vuskd::commands
