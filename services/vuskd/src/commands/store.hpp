#pragma once
// STORE and DETACH: the one-shot commands that change what is stored.
//
// handle_store takes the request data as one packet, whole (normal form)
// or thin (cut after the mark line of the packet nested directly inside;
// that packet must be stored and readable by the caller), and answers the
// typed hashes of the stored layers, outermost first, one per line, each
// ending in LF. Failures in check order:
//   INVALID   "Null packets cannot be stored" (data starting like a Null
//             mark line, nothing parsed; or a whole packet that is a Null)
//   INVALID   neither whole nor thin: the thin reader's message
//   INVALID   the nested hash not an address: the URC parser's message
//   NOT_FOUND "inner packet <hash> not found" (absent, or not readable)
//   INVALID   the rebuilt packet does not validate: the reader's message
//   then the repository's store failure (store_and_return_hashes).
// A message that begins with a wire type word keeps that type.
//
// handle_detach takes the whole data as one typed hash (nothing trimmed)
// and answers "OK". Failures in check order:
//   FORBIDDEN "DETACH requires ring0 identity" (before the argument is read)
//   INVALID   "hash Expected utf-8 argument", "hash " and the hash check's message
//   the repository's message: NOT_FOUND or FORBIDDEN when it begins with
//   that word, INTERNAL otherwise.

#include <string>

#include "auth/authenticate.hpp"
#include "commands/command_error.hpp"
#include "vusk/vuskd/repository/repository.hpp"
#include "vusk/vuskd/request/parse_request.hpp"

namespace vusk::vuskd::commands {

CommandResult<std::string> handle_store(const auth::AuthenticatedIdentity& identity,
                                        request::ParsedRequest request,
                                        repository::Repository& repo);

// Stores one complete packet and answers its hash lines. A repository
// refusal keeps a leading wire type word of its message, else INTERNAL.
CommandResult<std::string> store_and_return_hashes(std::string packet_bytes,
                                                   const acl::Identity& identity,
                                                   repository::Repository& repo);

CommandResult<std::string> handle_detach(const auth::AuthenticatedIdentity& identity,
                                         request::ParsedRequest request,
                                         repository::Repository& repo);

}  // namespace vusk::vuskd::commands
