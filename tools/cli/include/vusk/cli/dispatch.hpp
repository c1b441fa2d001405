#pragma once
// The spine of the `vusk` program: global options, the table of command
// words, the global help, and the path of an error to the exit status.
//
//   vusk [-n|--dry-run] [-v|--verbose] [--via <address|route>] <command> [args]
//
// Global options stand before the command word only, each argument whole
// (no "--via=x"); "-h"/"--help" and "-V"/"--version" answer at once.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vusk/cli/cli_error.hpp"
#include "vusk/cli/config.hpp"
#include "vusk/cli/programs.hpp"
#include "vusk/cli/std_io.hpp"
#include "vusk/common/options.hpp"

namespace vusk::cli {

inline constexpr std::string_view kShortVersion = "0.1.0";

struct GlobalOptions {
  std::optional<std::string> via;  // the last --via
  bool dry_run = false;
  bool verbose = false;
};

// What one run of the program works with; handed to every command.
struct RunContext {
  StdIo& io;
  const EnvLookup& env;
  const Config& config;
  std::string_view version_text;  // the full version text
  // The signer text a command's own option gave, once a request is signed
  // with it, so the hint names that option instead of VUSK_SIGNER.
  std::optional<std::string> signer_option;
  std::string_view signer_option_name = "--signer";
};

// The dispatcher, with the whole argument list (program name first).
// Failures of its own: "no command specified" (help printed first),
// "--via requires a transport address argument", "unknown command" (after
// "vusk: unknown command '{}'" on stderr and the help on stdout).
CliResult<void> run(std::span<const std::string> args, RunContext& ctx);

// The command (as the user names it) when the words after the global
// options name one that takes no global options: ring1, ring2, key, hello
// and "route local". -n or -v before it fails with "option -n does not
// apply to '{}'" (or -v), exit status 1, before anything is sent.
std::optional<std::string> without_global_options(std::string_view word,
                                                  std::span<const std::string> rest);

// The global help text.
std::string help_text();

// Runs the option parser over a command's arguments; its refusal comes
// back under the context "failed to parse arguments".
CliResult<Matches> parse_opts(const OptionSet& set, std::span<const std::string> args);

// "255,0,+7" -> {255, 0, 7}; empty items skipped. "invalid flush sequence
// byte" over the number's fault for the first item that is not 0..255.
CliResult<std::vector<std::uint8_t>> parse_flush_seq(std::string_view text);

// The logger filter after VUSK_LOG: nothing when VUSK_LOG is unset, else
// the old filter (when set), ",", and "<lib>=<VUSK_LOG>" for vusk_packet,
// vuskd, vusk_client and vsb3, joined by ",".
std::optional<std::string> vusk_log_filter(const std::optional<std::string>& vusk_log,
                                           const std::optional<std::string>& current);

// Steps after the logger: a VUSK_HOME that does not parse ends the run
// with status 6 before any argument is looked at; then run(); then the
// error printed once ("vusk: " and its chain, then any "vusk: hint: ")
// unless it is the silent dry-run marker. Returns the exit status.
int vusk_main(std::span<const std::string> args, StdIo& io, const EnvLookup& env,
              std::string_view version_text);

}  // namespace vusk::cli
