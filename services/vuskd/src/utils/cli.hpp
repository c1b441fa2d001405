#pragma once
// The daemon's command line and environment, read before anything else
// happens: no file is touched here and nothing is printed. The caller
// prints what early_exit() says, or starts with the settings.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vusk/common/options.hpp"

namespace vusk::vuskd::utils::cli {

// The daemon's options, in order: --path, --bind/-b (repeatable),
// --memory, --phc, --manual, --disable, --daemon, --log, --help/-h,
// --version/-V, --ring0-bootstrap-token. All but --bind at most once.
const OptionSet& daemon_options();

// The usage text, fixed (it does not list the short options nor the ring0
// token setting), ending in an empty line.
std::string_view usage_text();

// "0.1.0 (<revision> <date>)", the build's version text.
std::string_view version_string();

// "vuskd <version>\n".
std::string version_line();

// The environment variables the command line reads; each as the raw bytes
// of the variable, or absent when unset.
struct Environment {
  std::optional<std::string> path = std::nullopt;    // VUSKD_PATH
  std::optional<std::string> listen = std::nullopt;  // VUSKD_LISTEN
  // VUSKD_RING0_BOOTSTRAP_TOKEN
  std::optional<std::string> ring0_bootstrap_token = std::nullopt;
  // VUSKD_QUIB_MAX_HANDSHAKES
  std::optional<std::string> quib_max_handshakes = std::nullopt;
  std::optional<std::string> request_budget = std::nullopt;         // VUSKD_REQUEST_BUDGET
  std::optional<std::string> first_request_timeout = std::nullopt;  // VUSKD_FIRST_REQUEST_TIMEOUT
};

// QUIB connections a listener keeps in the handshake at once, unless
// VUSKD_QUIB_MAX_HANDSHAKES says otherwise (a whole number from 1 to
// kMaxQuibHandshakesLimit; anything else is refused at start).
inline constexpr std::size_t kDefaultQuibMaxHandshakes = 1024;
inline constexpr std::size_t kMaxQuibHandshakesLimit = 1000000;

// Request bytes held across all connections, unless VUSKD_REQUEST_BUDGET
// (a decimal byte count) says otherwise: 256 MiB.
inline constexpr std::uint64_t kDefaultRequestBudget = 256ull << 20;
// Time for a connection's first request, unless VUSKD_FIRST_REQUEST_TIMEOUT
// (decimal seconds, 0 for none) says otherwise: 30 s.
inline constexpr std::chrono::seconds kDefaultFirstRequestTimeout{30};

// The settings of a start, resolved once.
struct Settings {
  std::string repo_dir = "./repo";       // --path, else VUSKD_PATH, else "./repo"
  std::vector<std::string> bind_specs;   // may be empty: the defaults
  std::optional<std::string> phc;
  bool memory = false;
  bool daemon = false;
  std::set<std::string> disabled;        // each "🖧" + the command word
  std::optional<std::string> log_file;
  // --ring0-bootstrap-token, else VUSKD_RING0_BOOTSTRAP_TOKEN; absent: the
  // repository's built-in default, which it warns about. A secret: never
  // logged (see redacted_args).
  std::optional<std::string> ring0_bootstrap_token;
  std::size_t quib_max_handshakes = kDefaultQuibMaxHandshakes;
  // Environment only: the usage text is fixed.
  std::uint64_t request_budget = kDefaultRequestBudget;
  std::chrono::seconds first_request_timeout = kDefaultFirstRequestTimeout;
};

enum class Action { Run, Help, Version, Manual, Invalid };

struct CommandLine {
  Action action = Action::Run;
  std::string error;         // Invalid: the parser's description
  std::string manual_query;  // Manual
  Settings settings;         // Run
};

// `args` without the program name. Checked in order: a parse failure,
// --help, --version, --manual; only then the settings are read.
// Arguments that are not options are ignored. A set, non-empty
// VUSKD_REQUEST_BUDGET or VUSKD_FIRST_REQUEST_TIMEOUT that is not a
// decimal number is Invalid ("invalid <NAME>: '<value>'").
CommandLine parse_command_line(const std::vector<std::string>& args, const Environment& env);

// What the program prints and its exit status when it stops before
// starting: Help (usage, 0), Version (version line, 0) and Invalid
// ("Error: <e>" on standard error, the usage on standard output, then
// "Error: invalid args", 1). Nothing for Run and Manual.
struct EarlyExit {
  int status = 0;
  std::string out;
  std::string err;
};
std::optional<EarlyExit> early_exit(const CommandLine& command_line);

// The --disable value split at ","; each item trimmed of white space, its
// leading "🖧" marks removed and exactly one put in front. Empty items stay
// (as "🖧" alone); letter case is kept.
std::set<std::string> parse_disabled_commands(std::string_view value);

// The arguments with the value of the ring0 bootstrap token shown as
// "<redacted>", whichever way it was written.
std::vector<std::string> redacted_args(const std::vector<std::string>& args);

// "VUSK daemon starting with args: [...]": all arguments, the program name
// included, redacted and each debug-quoted.
std::string startup_args_message(const std::vector<std::string>& args);

// One embedded manual page: a three-digit code, the file name (code, "-",
// topic, ".md") and the Markdown text, ending in a line feed.
struct ManualPage {
  std::string_view code;
  std::string_view file_name;
  std::string_view text;
};

// The file names of the eight pages, in the order of matching and listing:
// "010-PACKETS.md", "020-URC.md", "022-FILESYSTEM-STORAGE.md",
// "030-BASIC-COMMANDS.md", "040-ACCESS-CONTROL.md", "050-RING1.md",
// "060-RING2.md", "070-CONVENTIONS.md".
std::span<const std::string_view> manual_file_names();

// What --manual prints: the first page whose file name contains `query`
// (bytewise, case matters; the empty query takes the first page) as
// "=== <file name> ===\n" and its text on standard output; otherwise, on
// standard error, "Man page not found: <query>", "Available pages:" and
// "  <code> (<file name>)" per page. Either way the exit status is 0.
EarlyExit manual_output(std::span<const ManualPage> pages, std::string_view query);

}  // namespace vusk::vuskd::utils::cli
