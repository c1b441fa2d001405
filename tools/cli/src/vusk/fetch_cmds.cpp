// The reading commands get, data and list.

#include <fmt/format.h>

#include "vusk/cli/commands.hpp"
#include "vusk/cli/context.hpp"
#include "vusk/cli/dispatch.hpp"

namespace vusk::cli {
namespace {

constexpr std::string_view kGetWord = "\xF0\x9F\x96\xA7GET";

OptionSet get_options() {
  OptionSet set;
  set.optopt("", "signer", "Override signer", "SIGNER");
  set.optflag("", "stateless", "Skip HELLO (anyone, read-only)");
  set.optflag("h", "help", "Show help");
  return set;
}
OptionSet data_options() {
  OptionSet set;
  set.optflag("", "raw", "Raw blob data (no chunk reassembly)");
  set.optopt("", "signer", "Override signer", "SIGNER");
  set.optflag("h", "help", "Show help");
  return set;
}
OptionSet list_options() {
  OptionSet set;
  set.optflag("", "json", "Output as JSON array");
  set.optflag("", "stateless", "Skip HELLO (anyone, read-only)");
  set.optopt("", "signer", "Override signer", "SIGNER");
  set.optflag("h", "help", "Show help");
  return set;
}

constexpr std::string_view kGetHelp =
    "Fetch a packet (full packet bytes)\n\nUsage: vusk get [OPTIONS] <target>\n\nOptions:\n"
    "  --stateless      Skip HELLO (anyone, read-only)\n  --signer <s>     Override signer\n";
constexpr std::string_view kDataHelp =
    "Extract blob data from a packet\n\nUsage: vusk data [OPTIONS] <target>\n\nOptions:\n"
    "  --raw           Raw blob data (no chunk reassembly)\n"
    "  --signer <s>     Override signer\n";
constexpr std::string_view kListHelp =
    "List children at a coordinate\n\nUsage: vusk list [OPTIONS] <target>\n\nOptions:\n"
    "  --stateless      Skip HELLO (anyone, read-only)\n"
    "  --json          Output as JSON array\n  --signer <s>     Override signer\n";

CliResult<void> write_all(ByteWriter& out, std::string_view bytes) {
  auto written = out.write(bytes);
  if (written) written = out.flush();
  if (!written) return cli_fail(CliError::from(written.error(), CliErrorKind::Io));
  return {};
}

// Options, then help, then the target: the common start of the three.
CliResult<std::optional<Matches>> start(const OptionSet& set, std::span<const std::string> args,
                                        std::string_view help, RunContext& ctx) {
  VUSK_ASSIGN_OR_RETURN(Matches m, parse_opts(set, args));
  if (m.opt_present("help")) {
    VUSK_TRY(write_all(ctx.io.out, help));
    return std::optional<Matches>();
  }
  if (m.free().empty()) return plain_fail("missing target argument");
  return std::optional<Matches>(std::move(m));
}

}  // namespace

CliResult<void> cmd_get(std::span<const std::string> args, const GlobalOptions& options,
                        RunContext& ctx) {
  VUSK_ASSIGN_OR_RETURN(auto m, start(get_options(), args, kGetHelp, ctx));
  if (!m) return {};
  VUSK_ASSIGN_OR_RETURN(auto made, CmdContext::for_hosturc_with_debug(
                                       ctx, m->free().front(), m->opt_str("signer"), options));
  VUSK_ASSIGN_OR_RETURN(const packet::Packet packet, made.first.send_for_packet(kGetWord, made.second));
  return write_all(ctx.io.out, packet.bytes());
}

CliResult<void> cmd_data(std::span<const std::string> args, const GlobalOptions& options,
                         RunContext& ctx) {
  VUSK_ASSIGN_OR_RETURN(auto m, start(data_options(), args, kDataHelp, ctx));
  if (!m) return {};
  VUSK_ASSIGN_OR_RETURN(auto made, CmdContext::for_hosturc_with_debug(
                                       ctx, m->free().front(), m->opt_str("signer"), options));
  VUSK_ASSIGN_OR_RETURN(const packet::Packet packet, made.first.send_for_packet(kGetWord, made.second));
  return write_all(ctx.io.out, packet.data());
}

CliResult<void> cmd_list(std::span<const std::string> args, const GlobalOptions& options,
                         RunContext& ctx) {
  VUSK_ASSIGN_OR_RETURN(auto m, start(list_options(), args, kListHelp, ctx));
  if (!m) return {};
  VUSK_ASSIGN_OR_RETURN(auto made, CmdContext::for_hosturc_with_debug(
                                       ctx, m->free().front(), m->opt_str("signer"), options));
  (void)made;
  return plain_fail("listing is not available in this build");
}

}  // namespace vusk::cli
