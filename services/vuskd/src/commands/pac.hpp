#pragma once
// ADD: the daemon builds a packet for the client and stores it.
//
// The request data is either one complete packet, stored as it is, or a
// header section and data (split at the first LF pair). The header lines
// name the Plex's Group, App, Location and TAI (defaults "public",
// "index", "root", now), a blob reference "🖧: B…" whose data the Plex
// takes, a plex reference "🖧: P…" to build on, "Seal-By" to sign a Seal,
// "Data-Length" to check the data's length, and extra headers. The reply
// is the stored packet's hash lines, outermost first.
//
// Header failures, in line order (type INVALID, detail "INVALID headers:
// …"): "missing ': '"; "<Name> must be listed before 🖧: P." for App, TAI,
// Group, Location after a plex reference; "duplicate blob ref", "duplicate
// plex ref", "Seal markline not supported in PAC create mode",
// "unrecognized markline value (<v>)"; "duplicate Seal-By"; "Seal-Sig not
// allowed"; "duplicate Data-Length", "invalid Data-Length" (a value beyond
// 64 bits: "number too large to fit in target type", INTERNAL). Then
// "Data-Length mismatch" and "🖧: B... cannot be combined with inline
// data". Every other failure (references, keys, builders, store) keeps
// its message; its type is the message's leading wire word, else INTERNAL.
//
// No signing key is ever written to a reply or a log line.

#include <string>
#include <string_view>

#include "vusk/common/result.hpp"
#include "auth/authenticate.hpp"
#include "commands/command_error.hpp"
#include "vusk/vuskd/repository/repository.hpp"
#include "vusk/vuskd/request/parse_request.hpp"

namespace vusk::vuskd::commands::pac {

enum class PacketVariant { Blob = 0, Plex = 1, Seal = 2 };
std::string_view to_string(PacketVariant variant);

CommandResult<std::string> handle_pac(const auth::AuthenticatedIdentity& identity,
                                      request::ParsedRequest request,
                                      repository::Repository& repo);

// The signing key a Seal-By value names:
//   "<text> &.<key>"  the key given (when <text> begins "V." it must be the
//                     key's verification key: "Signing key did not match
//                     provided <text>"); "INVALID Seal-By secret key: …",
//                     "Expected signing key (&...) got <letter>"
//   "latest"/"oldest" the caller's newest/oldest stored ring1 key
//                     ("No keys found at <address>")
//   "V.<key>"         the caller's stored ring1 key of that verification key
//                     ("INVALID Seal-By: …" for any other text)
// The stored forms need a ring1 caller: "UNAUTHORIZED Seal-By requires
// authenticated identity -- set VUSK_SIGNER or use --signer" for anyone,
// "Seal-By: <value> requires Ring1 identity" for any other identity.
Result<std::string> resolve_signing_key(std::string_view seal_by, const acl::Identity& identity,
                                        repository::Repository& repo);

// The request data as the trace log shows it: invalid UTF-8 replaced, the
// signing key of a Seal-By line and every Secret-Key value left out.
std::string redacted_for_log(std::string_view data);

}  // namespace vusk::vuskd::commands::pac
