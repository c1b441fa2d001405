// The one-request commands tips, members and detach: parse, one context,
// one command word, print the reply.

#include <fmt/format.h>

#include "vusk/cli/commands.hpp"
#include "vusk/cli/context.hpp"
#include "vusk/cli/dispatch.hpp"
#include "vusk/cli/reply_text.hpp"
#include "vusk/common/wire_words.hpp"

namespace vusk::cli {
namespace {

constexpr std::string_view kTipsWord = wire::command::kTips;
constexpr std::string_view kMembersWord = wire::command::kMembers;
constexpr std::string_view kDetachWord = wire::command::kDetach;

constexpr std::string_view kTipsHelp =
    "Get latest versions\n\nUsage: vusk tips [OPTIONS] <target>\n\nOptions:\n"
    "  --signer <s>     Override signer\n";
constexpr std::string_view kMembersHelp =
    "Resolve group membership\n\nUsage: vusk members [OPTIONS] <urc>\n\nURC formats:\n"
    "  //group                                    Group shorthand\n"
    "  //group/admin/members|/seal/V.key...H3     Explicit coordinate\n\nOptions:\n"
    "  --signer <s>     Override signer\n";
constexpr std::string_view kDetachHelp =
    "Remove packet from coordinate index\n\nUsage: vusk detach [OPTIONS] <hash>\n\nOptions:\n"
    "  --signer <s>     Override signer\n";

// Shared by all three commands: --signer with a value, and -h/--help.
OptionSet one_shot_options() {
  OptionSet set;
  set.optopt("", "signer", "Override signer", "SIGNER");
  set.optflag("h", "help", "Show help");
  return set;
}

// Writes and then flushes, so the text reaches the output before the command returns. If the write
// fails, the flush is skipped, and either failure becomes an Io error.
CliResult<void> write_all(ByteWriter& out, std::string_view bytes) {
  auto written = out.write(bytes);
  if (written) written = out.flush();
  if (!written) return cli_fail(CliError::from(written.error(), CliErrorKind::Io));
  return {};
}

// tips and members: the target's context, one word, the reply's lines.
CliResult<void> ask_target(std::span<const std::string> args, const GlobalOptions& options,
                           RunContext& ctx, std::string_view help, std::string_view missing,
                           std::string_view word) {
  // Help wins over a missing argument, so "vusk tips -h" prints help even without a target. Only
  // the first free argument is used; any further ones are ignored.
  VUSK_ASSIGN_OR_RETURN(Matches m, parse_opts(one_shot_options(), args));
  if (m.opt_present("help")) return write_all(ctx.io.out, help);
  if (m.free().empty()) return plain_fail(std::string(missing));
  // The connection is chosen from the target text itself, with the signer override if given. The
  // second part of the returned pair is what is sent as the word's argument. The reply is printed
  // line by line.
  VUSK_ASSIGN_OR_RETURN(auto made, CmdContext::for_hosturc_with_debug(
                                       ctx, m.free().front(), m.opt_str("signer"), options));
  VUSK_ASSIGN_OR_RETURN(const std::string reply, made.first.send_str(word, made.second));
  return write_all(ctx.io.out, reply_lines(reply));
}

}  // namespace

CliResult<void> cmd_tips(std::span<const std::string> args, const GlobalOptions& options,
                         RunContext& ctx) {
  // tips and members differ only in help text, missing-argument message and command word.
  return ask_target(args, options, ctx, kTipsHelp, "missing target argument", kTipsWord);
}

CliResult<void> cmd_members(std::span<const std::string> args, const GlobalOptions& options,
                            RunContext& ctx) {
  return ask_target(args, options, ctx, kMembersHelp, "missing urc argument", kMembersWord);
}

CliResult<void> cmd_detach(std::span<const std::string> args, const GlobalOptions& options,
                           RunContext& ctx) {
  VUSK_ASSIGN_OR_RETURN(Matches m, parse_opts(one_shot_options(), args));
  if (m.opt_present("help")) return write_all(ctx.io.out, kDetachHelp);
  // Checked after help, so "vusk detach --help" needs no hash.
  if (m.free().empty()) return plain_fail("missing hash argument");
  // Unlike tips and members, detach connects to the repository chosen from the options and signer,
  // not from its argument. The hash is only the request's argument.
  VUSK_ASSIGN_OR_RETURN(CmdContext context,
                        CmdContext::for_repo_with_debug(ctx, m.opt_str("signer"), options));
  VUSK_TRY(context.send_str(kDetachWord, m.free().front()));  // its text is not shown
  // Success is reported as a fixed "OK" line, whatever the reply was.
  return write_all(ctx.io.out, "OK\n");
}

}  // namespace vusk::cli
