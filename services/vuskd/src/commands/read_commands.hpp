#pragma once
// The one-shot read commands. Each takes the whole request data as one URC
// text, unchanged (nothing trimmed), leaves access control to the
// repository and returns the reply data or a CommandError:
//
//   GET      the stored packet whole (sent unsealed)
//   HEADERS  the stored packet's head: every byte before its first blank
//            line, plus that line's first LF
//   LIST     the names one level below the address, made a listing (one
//            trailing "/"), joined by LF without a final LF
//   TIPS     the same for the tips; an address holding "|/plex" is
//            refused before the repository is asked
//
// Argument failures, type INVALID: "URC Expected utf-8 argument", "URC "
// and the URC parser's message; TIPS also "coordinate_version: TIPS does
// not accept |/plex/". Repository failures keep a leading wire word as
// their type, else NOT_FOUND (GET, HEADERS) or INTERNAL (LIST, TIPS).

#include <optional>
#include <string>
#include <string_view>

#include "auth/authenticate.hpp"
#include "commands/command_error.hpp"
#include "vusk/vuskd/repository/repository.hpp"
#include "vusk/vuskd/request/parse_request.hpp"

namespace vusk::vuskd::commands {

// The stored packet, its Blob's bytes possibly left in their file.
CommandResult<repository::PacketBody> handle_get(const auth::AuthenticatedIdentity& identity,
                                                 const request::ParsedRequest& request,
                                                 repository::Repository& repo);

CommandResult<std::string> handle_headers(const auth::AuthenticatedIdentity& identity,
                                          request::ParsedRequest request,
                                          repository::Repository& repo);

CommandResult<std::string> handle_list(const auth::AuthenticatedIdentity& identity,
                                       request::ParsedRequest request,
                                       repository::Repository& repo);

CommandResult<std::string> handle_tips(const auth::AuthenticatedIdentity& identity,
                                       request::ParsedRequest request,
                                       repository::Repository& repo);

// The request data parsed as a URC ("URC ..." failures above).
CommandResult<packet::URC> parse_urc_argument(std::string_view data);

}  // namespace vusk::vuskd::commands
