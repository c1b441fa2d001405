#pragma once
// The local route records of the home repository (`route local ...`,
// `route auth ...`) and `route join`, which `vusk route` hands over. Every
// record read or written here lives in the home repository; --via plays
// no part.
//
// Secrets: a stored Auth value shows as "<signer prefix>|<redacted>" in
// `auth show`, and in the dry-run and verbose copies of a request that
// writes one.

#include <span>
#include <string>

#include "vusk/cli/cli_error.hpp"

namespace vusk::cli {

struct GlobalOptions;
struct RunContext;

// The words after `route local`: app, group or auth, then the subcommand.
CliResult<void> cmd_route_local(std::span<const std::string> args, const GlobalOptions& options,
                                RunContext& ctx);
// The words after `route local auth` (or `route auth`).
CliResult<void> cmd_route_local_auth(std::span<const std::string> args,
                                     const GlobalOptions& options, RunContext& ctx);
// `route join <coordinate> <address>`: checks the remote's greeting, makes
// or reuses the group's ring2 route key, writes the local app record.
CliResult<void> cmd_route_join(std::span<const std::string> args, const GlobalOptions& options,
                               RunContext& ctx);

}  // namespace vusk::cli
