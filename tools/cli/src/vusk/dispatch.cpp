/*
 * Drives one run of the client. vusk_main checks VUSK_HOME, builds the configuration, calls run,
 * and turns a failure into a stderr message, an optional hint and an exit status. run reads global
 * switches up to the first other argument and looks that word up in kCommands. It hands the
 * remaining arguments to the handler, refusing -n and -v for commands that would ignore them. The
 * same table feeds help_text, and shared parsers for options and flush sequences sit here too.
 */
#include "vusk/cli/dispatch.hpp"

#include <charconv>

#include <fmt/format.h>

#include "vusk/cli/commands.hpp"
#include "vusk/cli/scheme_cmds.hpp"

namespace vusk::cli {
namespace {

using Handler = CliResult<void> (*)(std::span<const std::string>, const GlobalOptions&,
                                    RunContext&);

struct Command {
  std::string_view word;
  std::string_view usage;
  std::string_view description;
  Handler handler;
};

// The order here is the order shown in help; the static_assert below must change with any added or
// removed entry.
constexpr Command kCommands[] = {
    {"get", "get <urc>", "Fetch a packet (full packet bytes)", cmd_get},
    {"data", "data <urc>", "Extract blob data from a packet", cmd_data},
    {"list", "list <urc>", "List children at coordinate", cmd_list},
    {"store", "store [urc]", "Store a packet from stdin", cmd_store},
    {"add", "add <urc>", "Create and store a packet", cmd_add},
    {"chunk", "chunk <file>", "Split large file into chunks and store manifest", cmd_chunk},
    {"pktmake", "pktmake <mode>", "Create packet offline (no repo)", cmd_pktmake},
    {"pktcheck", "pktcheck [options]", "Inspect and transform packets", cmd_pktcheck},
    {"tips", "tips <urc>", "Get latest versions", cmd_tips},
    {"watch", "watch <urc>", "Stream changes", cmd_watch},
    {"stream-pub", "stream-pub <urc>", "Publish live stream from stdin", cmd_stream_pub},
    {"stream-sub", "stream-sub <urc>", "Subscribe to live stream, write to stdout",
     cmd_stream_sub},
    {"members", "members <urc>", "Resolve group membership", cmd_members},
    {"detach", "detach <hash>", "Remove packet from index", cmd_detach},
    {"hello", "hello [endpoint]", "Print repo greeting", cmd_hello},
    {"headers", "headers <urc>", "Fetch packet headers only", cmd_headers},
    {"exchange", "exchange <remote>", "Bidirectional packet sync", cmd_exchange},
    {"route", "route <subcommand>", "Manage route records and resolution", cmd_route},
    {"name", "name <subcommand>", "Authority-local naming operations", cmd_name},
    {"attest", "attest <subcommand>", "Attestation operations", cmd_attest},
    {"key", "key <subcommand>", "Manage keys", cmd_key},
    {"ring1", "ring1 <subcommand>", "Ring1 administration", cmd_ring1},
    {"ring2", "ring2 <subcommand>", "Ring2 administration", cmd_ring2},
    {"diff", "diff <ref1> <ref2>", "Compare two packets", cmd_diff},
    {"history", "history <coordinate>", "Show version timeline", cmd_history},
};
static_assert(std::size(kCommands) == 25);

std::string row(std::string_view left, std::size_t width, std::string_view right) {
  // Pads the left column to the given width: row("x", 4, "y") gives "  x   y" and a newline.
  return fmt::format("  {:<{}}{}\n", left, width, right);
}

CliResult<void> write_out(ByteWriter& out, std::string_view text) {
  auto written = out.write(text);
  if (written) written = out.flush();
  if (!written) return cli_fail(CliError::from(written.error(), CliErrorKind::Io));
  return {};
}

}  // namespace

std::optional<std::string> without_global_options(std::string_view word,
                                                  std::span<const std::string> rest) {
  // Lists commands that act directly and ignore -n and -v; "route local" counts only when its
  // first argument is local.
  if (word == "ring1" || word == "ring2" || word == "key" || word == "hello") {
    return std::string(word);
  }
  if (word == "route" && !rest.empty() && rest.front() == "local") return "route local";
  return std::nullopt;
}

std::string help_text() {
  std::string out = fmt::format("VUSK command-line client {}\n\n", kShortVersion);
  out += "Usage: vusk [OPTIONS] <COMMAND> [ARGS]\n\nCommands:\n";
  for (const auto& command : kCommands) out += row(command.usage, 24, command.description);
  out += "\nOptions:\n";
  out += row("--via <address|route>", 24,
             "Override endpoint (e.g. tcp+host:port, quib+host, route)");
  out += row("-n, --dry-run", 24, "Output request packet, don't send");
  out += row("-v, --verbose", 24, "Output request and response packets");
  out += row("-h, --help", 24, "Show help");
  out += row("-V, --version", 24, "Show version");
  out += "\nEnvironment:\n";
  out += row("VUSK_HOME", 24, "Connection target (default: quib+127.0.0.1:4776)");
  // Twenty-six spaces align continuation lines with the 24-wide column after the two-space indent.
  out += std::string(26, ' ') + "[scheme+]host[:port] | unix+<path>\n";
  out += std::string(26, ' ') + "Schemes: tcp, quib, ws (omit for auto-negotiate)\n";
  out += row("VUSK_SIGNER", 24, "Signer (default: anyone)");
  out += row("VUSK_CONFIG", 24, "Config directory (default: ~/.config/vusk)");
  out += "\nSigner formats:\n";
  // Uses a wider column than above so the signer formats line up.
  out += row("anyone", 31, "Anyone auth");
  out += row("ring1:<name>|<password>", 31, "Ring1 password auth");
  out += row("ring1:<name>|&.<key>.H3", 31, "Ring1 explicit key auth");
  out += row("ring2:<group>|&.<key>.H3", 31, "Ring2 explicit key auth");
  out += row("ring2:<group>/<user>|<pass>", 31, "Ring2 adhoc auth");
  out += row("ring2:/<user>|<pass>", 31, "Ring2 adhoc auth (group from target)");
  return out;
}

CliResult<void> run(std::span<const std::string> args, RunContext& ctx) {
  // args[0] is the program name, so a single argument means no command: help goes to stdout and
  // the run fails.
  if (args.size() <= 1) {
    VUSK_TRY(write_out(ctx.io.out, help_text()));
    return plain_fail("no command specified");
  }
  GlobalOptions options;
  std::size_t at = 1;
  // Global switches are read only before the command word; the first other argument ends the loop
  // and everything after it belongs to the command. -h and -V return at once and ignore later
  // arguments.
  for (; at < args.size(); ++at) {
    const std::string& arg = args[at];
    if (arg == "-n" || arg == "--dry-run") {
      options.dry_run = true;
    } else if (arg == "-v" || arg == "--verbose") {
      options.verbose = true;
    } else if (arg == "-h" || arg == "--help") {
      return write_out(ctx.io.out, help_text());
    } else if (arg == "-V" || arg == "--version") {
      return write_out(ctx.io.out, fmt::format("vusk {}\n", ctx.version_text));
    } else if (arg == "--via") {
      if (at + 1 >= args.size()) return plain_fail("--via requires a transport address argument");
      // --via takes the next argument as its value, whatever it looks like.
      options.via = args[++at];
    } else {
      break;
    }
  }
  // Switches with no command print help and succeed, unlike an empty command line.
  if (at >= args.size()) return write_out(ctx.io.out, help_text());
  const std::string& word = args[at];
  for (const auto& command : kCommands) {
    if (command.word != word) continue;
    const auto rest = args.subspan(at + 1);
    if (options.dry_run || options.verbose) {
      // When both flags are set, only -n is named in the message.
      if (auto name = without_global_options(word, rest)) {
        // Refused before anything is built or sent: these commands would
        // otherwise act for real and ignore the switch.
        return plain_fail(fmt::format("option {} does not apply to '{}'",
                                      options.dry_run ? "-n" : "-v", *name));
      }
    }
    return command.handler(rest, options, ctx);
  }
  (void)ctx.io.err.write(fmt::format("vusk: unknown command '{}'\n", word));
  // An unknown word is reported on stderr with help on stdout; the result of the stderr write is
  // not checked.
  VUSK_TRY(write_out(ctx.io.out, help_text()));
  return plain_fail("unknown command");
}

CliResult<Matches> parse_opts(const OptionSet& set, std::span<const std::string> args) {
  auto matches = set.parse(args);
  if (!matches) {
    return cli_fail(CliError::from(matches.error()).add_context("failed to parse arguments"));
  }
  return std::move(matches).value();
}

CliResult<std::vector<std::uint8_t>> parse_flush_seq(std::string_view text) {
  std::vector<std::uint8_t> out;
  std::size_t start = 0;
  // Items are comma-separated decimal bytes. Empty items are skipped, and a leading '+' is
  // stripped because from_chars rejects it. The <= lets an item after the last comma, or empty
  // text, be examined once. For example, "1,,+20" gives [1, 20], "256" and "+" fail, and empty
  // text gives an empty list.
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view item = text.substr(start, comma - start);
    start = comma + 1;
    if (item.empty()) continue;
    std::string_view digits = item.starts_with('+') ? item.substr(1) : item;
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    std::string fault;
    // An empty or non-numeric item, or trailing characters such as "12x", report an invalid digit;
    // a value over 255 reports one too large.
    if (digits.empty() || ec == std::errc::invalid_argument) {
      fault = "invalid digit found in string";
    } else if (ec == std::errc::result_out_of_range || value > 255) {
      fault = "number too large to fit in target type";
    } else if (end != digits.data() + digits.size()) {
      fault = "invalid digit found in string";
    }
    if (!fault.empty()) {
      return cli_fail(CliError::plain(fault).add_context("invalid flush sequence byte"));
    }
    out.push_back(static_cast<std::uint8_t>(value));
  }
  return out;
}

std::optional<std::string> vusk_log_filter(const std::optional<std::string>& vusk_log,
                                           const std::optional<std::string>& current) {
  if (!vusk_log) return std::nullopt;
  std::string entries;
  // Each listed library gets the VUSK_LOG level, appended after any current filter. For example,
  // VUSK_LOG=debug with current "info" gives
  // "info,vusk_packet=debug,vuskd=debug,vusk_client=debug,vsb3=debug".
  for (std::string_view lib : {"vusk_packet", "vuskd", "vusk_client", "vsb3"}) {
    if (!entries.empty()) entries += ',';
    entries += fmt::format("{}={}", lib, *vusk_log);
  }
  if (current) return *current + "," + entries;
  return entries;
}

int vusk_main(std::span<const std::string> args, StdIo& io, const EnvLookup& env,
              std::string_view version_text) {
  // A bad VUSK_HOME stops the run with status 6 before any argument is read. An unset or
  // non-address value instead falls back to the default target.
  if (auto bad = validate_env(env)) {
    (void)io.err.write(fmt::format("vusk: {}\n", *bad));
    return 6;
  }
  const Config config = Config::from_env(env);
  // signer_option starts empty and is set when a command parses an explicit signer, so the hint
  // below can name it.
  RunContext ctx{io, env, config, version_text, std::nullopt, "--signer"};
  auto result = run(args, ctx);
  if (result) return 0;
  const CliError& error = result.error();
  // The silent marker, for a dry run or a reported difference, prints nothing but still takes its
  // status from exit_code_for.
  if (!is_dry_run(error)) {
    std::string text = fmt::format("vusk: {}\n", error.full());
    const HintSigner signer{config.signer, ctx.signer_option, ctx.signer_option_name};
    if (auto hint = error_hint(error, signer)) text += fmt::format("vusk: hint: {}\n", *hint);
    (void)io.err.write(text);
    (void)io.err.flush();
  }
  return exit_code_for(error);
}

}  // namespace vusk::cli
