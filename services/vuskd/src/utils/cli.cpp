/*
 * Turns the daemon's arguments and environment into one CommandLine: run, print help, version or a
 * manual page, or refuse bad input. It also builds the usage text and the redacted startup
 * message. parse_command_line() reads the option set built once by daemon_options(), and
 * early_exit() and manual_output() turn its result into what the caller prints and the exit
 * status. Neither files nor the process environment are read here; both arrive as arguments.
 */
#include "utils/cli.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "vusk/common/debug_text.hpp"
#include "vusk/common/decimal.hpp"
#include "vusk/common/utf8.hpp"
#include "vusk/common/white_space.hpp"
#include "vusk/version_text.hpp"
#include "vusk/packet/marks.hpp"
#include "socket/bind_spec.hpp"

namespace vusk::vuskd::utils::cli {
namespace {

// The option set, the lookup in parse_command_line and redacted_args all use this one name, so the
// three stay in step.
constexpr std::string_view kTokenOption = "ring0-bootstrap-token";
constexpr std::string_view kCommandMark = packet::kMark;  // 🖧

using Item = std::pair<std::string_view, std::string_view>;

constexpr std::array<Item, 10> kOptionItems = {{
    {"--path <dir>", "Repository path (overrides VUSKD_PATH)"},
    {"--bind <spec>", "Bind spec, repeatable (see below)"},
    {"--memory", "Use in-memory SQLite repository (:memory:)"},
    {"--daemon", "Run as daemon"},
    {"--phc <phc>", "Argon2 PHC parameters (set at creation, cannot change)"},
    {"--disable <CMD[,CMD,...]>", "Disable commands (comma-separated)"},
    {"--log <file>", "Log file (default: <repo>/log.current, appended)"},
    {"--help", "Show this help"},
    {"--version", "Show version"},
    {"--manual <code-or-name>", "Print manual"},
}};

constexpr std::array<Item, 10> kBindItems = {{
    {"(default)", "all transports + unix socket"},
    {"<host>:<port>", "tcp+quib+ws+udp on derived ports"},
    {"all", "all network transports on default ports"},
    {"all+<host>:<port>", "all network transports on derived ports"},
    {"tcp+<host>:<port>", "TCP only"},
    {"quib+<host>:<port>", "QUIB only"},
    {"ws+<host>:<port>", "WebSocket only"},
    {"udp+<host>:<port>", "UDP only"},
    {"unix+<path>", "Unix socket only"},
    {"tcp, quib, ws, udp, unix", "bare scheme on default addr/port/path"},
}};

constexpr std::array<Item, 4> kEnvironmentItems = {{
    {"VUSKD_PATH", "Repository path (plain directory)"},
    {"VUSKD_LISTEN", "Bind specs (comma-separated, same syntax as --bind)"},
    {"VUSKD_BACKEND", "Storage backend: filesystem (default), sqlite, or memory"},
    {"VUSK_LOG", "Log level for VUSK modules (default: info in daemon mode)"},
}};

constexpr std::array<std::string_view, 8> kManualFileNames = {
    "010-PACKETS.md",        "020-URC.md",   "022-FILESYSTEM-STORAGE.md", "030-BASIC-COMMANDS.md",
    "040-ACCESS-CONTROL.md", "050-RING1.md", "060-RING2.md", "070-CONVENTIONS.md"};

template <std::size_t N>
void append_items(std::string& out, const std::array<Item, N>& items) {
  // Pads each item to 28 columns after two spaces of indent, so "--path <dir>" (12 characters) is
  // followed by 16 spaces; a longer item pushes its description right instead of being cut.
  for (const auto& [item, description] : items) out += fmt::format("  {:<28}{}\n", item, description);
}

std::string build_usage() {
  std::string out = "VUSK Socket Repo\nUsage: vuskd [OPTIONS]\n\nOPTIONS:\n";
  append_items(out, kOptionItems);
  out += "\nBIND SPECS:\n";
  append_items(out, kBindItems);
  out += "\n  Derived ports from tcp_port: quib=tcp-1, ws=tcp+1, udp=tcp.\n";
  out += "  Port 0 means OS-assigned for all transports.\n";
  out += "\nENVIRONMENT:\n";
  append_items(out, kEnvironmentItems);
  out += "\n";
  return out;
}

// The long names given here are the strings parse_command_line asks Matches for; only bind, help
// and version get a short name.
OptionSet build_options() {
  OptionSet set;
  set.optopt("", "path", "Repository path", "DIR")
      .optmulti("b", "bind", "Bind spec", "SPEC")
      .optflag("", "memory", "Use in-memory SQLite repository")
      .optopt("", "phc", "PHC parameters for Argon2", "PHC")
      .optopt("", "manual", "Print manual", "CODE-OR-NAME")
      .optopt("", "disable", "Disable commands (comma-separated)", "CMD[,CMD,...]")
      .optflag("", "daemon", "Run as daemon")
      .optopt("", "log", "Log file", "FILE")
      .optflag("h", "help", "Show help")
      .optflag("V", "version", "Show version")
      .optopt("", std::string(kTokenOption), "Ring0 bootstrap token", "TOKEN");
  return set;
}

// A whole decimal number from 1 to kMaxQuibHandshakesLimit, nothing else.
std::optional<std::size_t> parse_handshake_limit(std::string_view text) {
  // Seven digits is the length of kMaxQuibHandshakesLimit (1000000), so longer text cannot be in
  // range and the sum below cannot overflow. Leading zeros still count, so "0001024" gives 1024,
  // while "+5", " 5" and "0" are refused.
  if (text.empty() || text.size() > 7) return std::nullopt;
  std::size_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::size_t>(c - '0');
  }
  if (value < 1 || value > kMaxQuibHandshakesLimit) return std::nullopt;
  return value;
}

// An environment value that is set, valid UTF-8 and not empty.
std::optional<std::string> usable(const std::optional<std::string>& value) {
  // An empty value counts as unset, so the caller falls back as if the variable were absent.
  if (!value || value->empty() || !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

// A decimal environment setting: `fallback` when unset or empty, nothing
// when it does not read.
std::optional<std::uint64_t> number_setting(const std::optional<std::string>& value,
                                            std::uint64_t fallback) {
  // Unset and empty are treated alike, so VUSKD_REQUEST_BUDGET="" keeps 256 MiB; any text
  // parse_decimal rejects yields nothing, which the caller reports as Invalid.
  if (!value || value->empty()) return fallback;
  auto parsed = parse_decimal<std::uint64_t>(*value);
  if (!parsed) return std::nullopt;
  return *parsed;
}

}  // namespace

const OptionSet& daemon_options() {
  static const OptionSet options = build_options();
  return options;
}

std::string_view usage_text() {
  static const std::string text = build_usage();
  return text;
}

std::string_view version_string() { return kVersionText; }

std::string version_line() { return fmt::format("vuskd {}\n", version_string()); }

std::set<std::string> parse_disabled_commands(std::string_view value) {
  std::set<std::string> words;
  while (true) {
    const auto comma = value.find(',');
    // substr with npos takes the rest of the text, so the last item needs no comma after it.
    std::string_view item = trim_white_space(value.substr(0, comma));
    while (item.substr(0, kCommandMark.size()) == kCommandMark) item.remove_prefix(kCommandMark.size());
    // After the marks are stripped, exactly one goes back: " 🖧🖧WATCH, audit " gives {"🖧WATCH",
    // "🖧audit"}, and the set drops duplicates such as "a,a".
    words.insert(std::string(kCommandMark) + std::string(item));
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return words;
}

CommandLine parse_command_line(const std::vector<std::string>& args, const Environment& env) {
  CommandLine out;
  auto parsed = daemon_options().parse(args);
  if (!parsed) {
    out.action = Action::Invalid;
    out.error = parsed.error().message();
    return out;
  }
  const Matches& m = *parsed;
  // Help, version and manual are decided before any setting is read, so a bad VUSKD_REQUEST_BUDGET
  // does not stop --help from printing the usage.
  if (m.opt_present("help")) {
    out.action = Action::Help;
    return out;
  }
  if (m.opt_present("version")) {
    out.action = Action::Version;
    return out;
  }
  if (auto query = m.opt_str("manual")) {
    out.action = Action::Manual;
    out.manual_query = std::move(*query);
    return out;
  }

  Settings& s = out.settings;
  // VUSKD_PATH counts only through usable(), so an empty or non-UTF-8 value leaves the default
  // "./repo".
  if (auto path = m.opt_str("path"))
    s.repo_dir = std::move(*path);
  else if (auto from_env = usable(env.path))
    s.repo_dir = std::move(*from_env);
  std::optional<std::string> listen;
  // Unlike VUSKD_PATH, an empty VUSKD_LISTEN is still passed on; only invalid UTF-8 makes it count
  // as unset.
  if (env.listen && is_valid_utf8(*env.listen)) listen = env.listen;
  s.bind_specs = socket::resolve_bind_specs(m.opt_strs("bind"), listen);
  s.phc = m.opt_str("phc");
  s.memory = m.opt_present("memory");
  if (auto disable = m.opt_str("disable")) s.disabled = parse_disabled_commands(*disable);
  s.daemon = m.opt_present("daemon");
  s.log_file = m.opt_str("log");
  if (auto token = m.opt_str(kTokenOption))
    s.ring0_bootstrap_token = std::move(token);
  else
    s.ring0_bootstrap_token = usable(env.ring0_bootstrap_token);
  // An empty variable keeps the default of 1024 rather than being refused.
  if (env.quib_max_handshakes && !env.quib_max_handshakes->empty()) {
    auto limit = parse_handshake_limit(*env.quib_max_handshakes);
    if (!limit) {
      out.action = Action::Invalid;
      out.error = fmt::format(
          "invalid VUSKD_QUIB_MAX_HANDSHAKES: {} (expected a whole number from 1 to {})",
          debug_quoted(*env.quib_max_handshakes), kMaxQuibHandshakesLimit);
      return out;
    }
    s.quib_max_handshakes = *limit;
  }
  const auto budget = number_setting(env.request_budget, kDefaultRequestBudget);
  // Seconds beyond a year are taken as a year: they mean "practically never".
  const auto timeout = number_setting(env.first_request_timeout,
                                      static_cast<std::uint64_t>(kDefaultFirstRequestTimeout.count()));
  if (!budget || !timeout) {
    // When both are invalid, budget is empty and the budget variable is named. When only the
    // timeout failed, budget holds a value, so the timeout variable must have been set, and it is
    // named with its text.
    const char* name = budget ? "VUSKD_FIRST_REQUEST_TIMEOUT" : "VUSKD_REQUEST_BUDGET";
    const std::string& value = budget ? *env.first_request_timeout : *env.request_budget;
    out.action = Action::Invalid;
    out.error = fmt::format("invalid {}: '{}'", name, value);
    return out;
  }
  s.request_budget = *budget;
  // The cap is 365 × 86400 = 31536000 seconds; 0 passes through unchanged.
  s.first_request_timeout = std::chrono::seconds(std::min<std::uint64_t>(*timeout, 365ull * 86400));
  return out;
}

std::optional<EarlyExit> early_exit(const CommandLine& command_line) {
  // Invalid puts the usage on standard output and both error lines on standard error with status
  // 1; Run and Manual return nothing, leaving the caller to start or to print the manual.
  switch (command_line.action) {
    case Action::Help: return EarlyExit{0, std::string(usage_text()), ""};
    case Action::Version: return EarlyExit{0, version_line(), ""};
    case Action::Invalid:
      return EarlyExit{1, std::string(usage_text()),
                       fmt::format("Error: {}\nError: invalid args\n", command_line.error)};
    case Action::Run:
    case Action::Manual: break;
  }
  return std::nullopt;
}

std::vector<std::string> redacted_args(const std::vector<std::string>& args) {
  const std::string flag = "--" + std::string(kTokenOption);
  const std::string with_value = flag + "=";
  std::vector<std::string> out = args;
  // Judged on the arguments as given, also after "--" and where a text may
  // be another option's value: hiding a harmless word costs nothing,
  // showing the token would.
  for (std::size_t i = 0; i < args.size(); ++i) {
    // For ["--ring0-bootstrap-token", "abc"] the second element becomes "<redacted>" and the flag
    // stays; ["--ring0-bootstrap-token=abc"] becomes "--ring0-bootstrap-token=<redacted>".
    if (i > 0 && args[i - 1] == flag) {
      out[i] = "<redacted>";
    } else if (args[i].compare(0, with_value.size(), with_value) == 0) {
      out[i] = with_value + "<redacted>";
    }
  }
  return out;
}

std::string startup_args_message(const std::vector<std::string>& args) {
  return "VUSK daemon starting with args: " + debug_list(redacted_args(args));
}

std::span<const std::string_view> manual_file_names() { return kManualFileNames; }

EarlyExit manual_output(std::span<const ManualPage> pages, std::string_view query) {
  EarlyExit result;
  for (const auto& page : pages) {
    // Bytewise substring search over the pages in the given order, so "RING" matches
    // "050-RING1.md" before "060-RING2.md".
    if (page.file_name.find(query) == std::string_view::npos) continue;
    result.out = fmt::format("=== {} ===\n", page.file_name);
    result.out += page.text;
    return result;
  }
  // result.out stays empty and status keeps its default 0 when no page matches.
  result.err = fmt::format("Man page not found: {}\nAvailable pages:\n", query);
  for (const auto& page : pages) result.err += fmt::format("  {} ({})\n", page.code, page.file_name);
  return result;
}

}  // namespace vusk::vuskd::utils::cli
