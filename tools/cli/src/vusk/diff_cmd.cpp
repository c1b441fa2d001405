// `vusk diff`: two packets' data from the home repository, compared.

#include <fmt/format.h>

#include "vusk/cli/commands.hpp"
#include "vusk/cli/context.hpp"
#include "vusk/cli/diff.hpp"
#include "vusk/cli/dispatch.hpp"
#include "vusk/client/calls.hpp"
#include "vusk/common/utf8.hpp"
#include "vusk/packet/read.hpp"

namespace vusk::cli {
namespace {

OptionSet diff_options() {
  OptionSet set;
  set.optopt("", "signer", "Override signer", "SIGNER");
  set.optflag("h", "help", "Show help");
  return set;
}

constexpr std::string_view kDiffHelp =
    "Compare two packets\n\nUsage: vusk diff [OPTIONS] <ref1> <ref2>\n\n"
    "Arguments: hash (P.xxx.H3, S.xxx.H3) or coordinate (//group/app/loc)\n\nOptions:\n"
    "  --signer <s>     Override signer\n\nExit codes: 0 = identical, 1 = different, 2+ = error\n";

// Any write or flush failure exits as an Io error.
CliResult<void> write_all(ByteWriter& out, std::string_view bytes) {
  auto written = out.write(bytes);
  if (written) written = out.flush();
  if (!written) return cli_fail(CliError::from(written.error(), CliErrorKind::Io));
  return {};
}

// A coordinate goes as typed; a typed hash as a hash address.
CliResult<std::string> ref_address(std::string_view ref) {
  // For example, "P.abc.H3" becomes "////P.abc.H3". Only B., P. and S. prefixes count as hashes,
  // and anything under two characters is rejected.
  if (ref.size() >= 2) {
    if (ref.substr(0, 2) == "//") return std::string(ref);
    const std::string_view kind = ref.substr(0, 2);
    if (kind == "B." || kind == "P." || kind == "S.") return "////" + std::string(ref);
  }
  return plain_fail("invalid reference: must be hash or coordinate");
}

CliResult<std::string> fetch_ref_data(CmdContext& context, std::string_view ref) {
  VUSK_ASSIGN_OR_RETURN(const std::string address, ref_address(ref));
  // Fetching through send_for_packet means dry run and verbose apply to these fetches; only the
  // packet's data part is compared.
  VUSK_ASSIGN_OR_RETURN(const packet::Packet packet,
                        context.send_for_packet(client::kGetWord, address));
  return std::string(packet.data());
}

// The data differ and have been reported: the run ends with status 1 and
// no further message (the silent marker maps to 1).
CliResult<void> end_different() { return plain_fail(std::string(kDryRunMarker)); }

}  // namespace

CliResult<void> cmd_diff(std::span<const std::string> args, const GlobalOptions& options,
                         RunContext& ctx) {
  VUSK_ASSIGN_OR_RETURN(Matches m, parse_opts(diff_options(), args));
  const bool help = m.opt_present("help");
  // --help prints usage and succeeds, while too few refs print the same usage and then fail. Refs
  // past the second are ignored.
  if (help || m.free().size() < 2) {
    VUSK_TRY(write_all(ctx.io.out, kDiffHelp));
    if (help) return {};
    return plain_fail("requires two arguments");
  }
  const std::string& ref1 = m.free()[0];
  const std::string& ref2 = m.free()[1];
  VUSK_ASSIGN_OR_RETURN(CmdContext context,
                        CmdContext::for_repo_with_debug(ctx, m.opt_str("signer"), options));
  // Under dry run the first fetch ends with the marker, so the second request is never built.
  auto first = fetch_ref_data(context, ref1);
  if (!first) {
    // A dry run shows the first request and ends there, successfully.
    if (is_dry_run(first.error())) return {};
    return cli_fail(std::move(first).error());
  }
  VUSK_ASSIGN_OR_RETURN(const std::string second, fetch_ref_data(context, ref2));
  // Identical data ends successfully with no output, status 0.
  if (*first == second) return {};
  // A NUL byte in either side is taken as binary: no line diff, just the notice and status 1.
  if (first->find('\0') != std::string::npos || second.find('\0') != std::string::npos) {
    VUSK_TRY(write_all(ctx.io.out, "Binary files differ\n"));
    return end_different();
  }
  // Invalid UTF-8 is replaced rather than refused, so text with stray bytes still diffs. The diff
  // itself fails when the changed middle is too large.
  const std::string a = lossy_utf8(*first);
  const std::string b = lossy_utf8(second);
  VUSK_ASSIGN_OR_RETURN(const std::string text, lift(diff::unified(ref1, ref2, a, b)));
  VUSK_TRY(write_all(ctx.io.out, text));
  return end_different();
}

}  // namespace vusk::cli
