#pragma once
// The trust-record commands: `vusk name` (resolve, put, list) and `vusk
// attest` (check, put, eval), and the --condition-* options they share.
//
// Verdicts are read fresh from the home repository (VUSK_HOME) as anyone,
// evaluated at the current TAI, at most 16 conditions deep. A put whose
// --seal-by holds a signing key ("&.<key>.H3", or "<vkey> <skey>") seals
// the record here and stores the Seal; the key never leaves this process.

#include <span>
#include <string>
#include <vector>

#include "vusk/cli/cli_error.hpp"
#include "vusk/client/conditions.hpp"
#include "vusk/common/options.hpp"

namespace vusk::cli {

struct GlobalOptions;
struct RunContext;

// All --condition-route-authority-key values, then name-key, current-key
// and state, each in command-line order; the first refused value ends it
// with the parser's message.
CliResult<std::vector<client::Condition>> parse_scheme_conditions(const Matches& matches);

CliResult<void> cmd_name(std::span<const std::string> args, const GlobalOptions& options,
                         RunContext& ctx);
CliResult<void> cmd_attest(std::span<const std::string> args, const GlobalOptions& options,
                           RunContext& ctx);

}  // namespace vusk::cli
