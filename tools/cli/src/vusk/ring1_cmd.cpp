// `vusk ring1`: ring1 accounts of the home repository, kept as setup
// packets at //repo/admin/ring1/<name>/setup. A password account is stored
// as the member key the password derives, never as the password.

#include <algorithm>

#include <fmt/format.h>

#include "vusk/cli/client_errors.hpp"
#include "vusk/cli/commands.hpp"
#include "vusk/cli/context.hpp"
#include "vusk/cli/dispatch.hpp"
#include "vusk/cli/reply_text.hpp"
#include "vusk/cli/setup_admin.hpp"
#include "vusk/client/auth.hpp"
#include "vusk/common/wire_words.hpp"
#include "vusk/vsb3/typed_text.hpp"
#include "vusk/vuskd/acl/ring1_member_key.hpp"

namespace vusk::cli {
namespace {

using admin::HeaderList;
using admin::kRing1Setup;

constexpr std::string_view kListWord = wire::command::kList;
constexpr std::string_view kHeadersWord = wire::command::kHeaders;

// cmd_ring1 prints this when there are no arguments, or when the first one is -h or --help.
constexpr std::string_view kRing1Help =
    "Ring1 administration\n\nUsage: vusk ring1 <subcommand>\n\nSubcommands:\n"
    "  create <name> [token]         Create a ring1 account\n"
    "  token <name> <token>          Set/update secret token\n"
    "  derive <name> <token>         Derive Ring1-Secret-Token value\n"
    "  expire <name> <tai>           Set expiration\n"
    "  expire <name> --clear         Remove expiration\n"
    "  acl <name>                    List ACL rules\n"
    "  acl <name> add <ops> <coord>  Add ACL rule\n"
    "  acl <name> remove <coord>     Remove ACL rule\n"
    "  acl <name> clear              Remove all ACL rules\n"
    "  show <name>                   Show ring1 setup packet\n"
    "  list                          List all ring1 accounts\n"
    "\nReserved accounts 'anyone' and 'guest' do not require a token.\n"
    "Requires ring0 credentials (VUSK_SIGNER).\n";
constexpr std::string_view kCreateHelp =
    "Create a ring1 account\n\nUsage: vusk ring1 create <name> [token]\n\n"
    "Special accounts 'anyone' and 'guest' do not require a token.\n"
    "All other accounts require a token.\n";
constexpr std::string_view kTokenHelp =
    "Set or update secret token for a ring1 account\n\nUsage: vusk ring1 token <name> <token>\n";
constexpr std::string_view kDeriveHelp =
    "Derive Ring1-Secret-Token value\n\nUsage: vusk ring1 derive <name> <token>\n"
    "Output: V.<member>.H3\n";
constexpr std::string_view kExpireHelp =
    "Set or clear expiration for a ring1 account\n\nUsage: vusk ring1 expire <name> <tai>\n"
    "       vusk ring1 expire <name> --clear\n";
constexpr std::string_view kAclHelp =
    "Manage ACL rules for a ring1 account\n\n"
    "Usage: vusk ring1 acl <name>                    List rules\n"
    "       vusk ring1 acl <name> add <ops> <coord>  Add rule\n"
    "       vusk ring1 acl <name> remove <coord>     Remove rule\n"
    "       vusk ring1 acl <name> clear              Clear all rules\n\n"
    "Operations (<ops>) are 3 characters: r/w/l (grant) or . (inherit)\n";
constexpr std::string_view kShowHelp = "Show ring1 setup packet\n\nUsage: vusk ring1 show <name>\n";
constexpr std::string_view kListHelp = "List all ring1 accounts\n\nUsage: vusk ring1 list\n";

// Writes and then flushes. A failed write skips the flush, and either failure becomes an Io error.
CliResult<void> write_all(ByteWriter& out, std::string_view bytes) {
  auto written = out.write(bytes);
  if (written) written = out.flush();
  if (!written) return cli_fail(CliError::from(written.error(), CliErrorKind::Io));
  return {};
}

// The coordinate a setup is read from, ending in "/|". setup_location gives the path passed to
// store_setup along with "repo" and "admin". For "alice" these are
// "//repo/admin/ring1/alice/setup/|" and "ring1/alice/setup".
std::string setup_urc(std::string_view name) {
  return fmt::format("//repo/admin/ring1/{}/setup/|", name);
}
std::string setup_location(std::string_view name) { return fmt::format("ring1/{}/setup", name); }

// The two accounts that exist without a token. create and set_token refuse a token for them.
bool reserved(std::string_view name) { return name == "anyone" || name == "guest"; }

// Keeps the name to one coordinate segment. Empty, ".", ".." and names containing '/' or '|' are
// refused.
CliResult<void> validate_name(std::string_view name) {
  if (name.empty() || name.find_first_of("/|") != std::string_view::npos || name == "." ||
      name == "..") {
    return plain_fail("invalid ring1 name");
  }
  return {};
}

// The member key the repository derives for a password account: the
// token's Argon2id derivation (the greeting's parameters, else the
// defaults), then the signing key of "<derived>/<name>/<repository key>".
CliResult<std::string> ring1_member_key(const client::Greeting& greeting, std::string_view name,
                                        std::string_view token) {
  // An unparseable PHC string in the greeting fails here, before any derivation. Client errors are
  // lifted into CLI errors.
  VUSK_ASSIGN_OR_RETURN(const client::auth::PhcParams params,
                        lift_client(client::auth::parse_phc(greeting.phc)));
  VUSK_ASSIGN_OR_RETURN(const Secret derived,
                        lift_client(client::auth::derive_adhoc_key(
                            token, name, greeting.repo_verifying_key, params)));
  // The derived secret is passed only as a view. Only the member key text leaves this function.
  auto member =
      vuskd::acl::derive_ring1_member_key(derived.view(), name, greeting.repo_verifying_key);
  if (!member) return cli_fail(CliError::from(member.error()));
  return std::move(member).value();
}

CliResult<std::string> member_key_for(CmdContext& context, std::string_view name,
                                      std::string_view token) {
  // The repository's greeting supplies the derivation parameters and the repository verifying key,
  // so without it no member key can be computed.
  const auto& greeting = context.client().greeting;
  if (!greeting) return plain_fail("no greeting from the repository");
  return ring1_member_key(*greeting, name, token);
}

// Marks which Member a token stands for, so that a new token replaces
// that member alone; the daemon ignores the header.
constexpr std::string_view kTokenMember = "Ring1-Token-Key";

// The Member header comes first and the marker second, both with the same value.
// replace_token_member finds the token member by matching a marker value to a Member value.
void add_token_member(HeaderList& list, std::string member) {
  list.emplace_back("Member", member);
  list.emplace_back(kTokenMember, std::move(member));
}

// The new token becomes the account's only token: the member of the token
// it replaces goes, members registered by key stay. A setup without the
// marker (written before it existed, or by the bootstrap) cannot tell its
// token member apart, so all its members go, as an old password must not
// stay valid.
void replace_token_member(HeaderList& list, std::string member) {
  std::vector<std::string> replaced;
  for (const auto& [name, value] : list) {
    if (name == kTokenMember) replaced.push_back(value);
  }
  admin::remove_named(list, "Ring1-Secret-Token");
  admin::remove_named(list, kTokenMember);
  // Example: Members A and B with marker A leave B, and then the new member and its marker are
  // added. With no marker, both A and B go. Any Ring1-Secret-Token header is dropped as well.
  std::erase_if(list, [&](const auto& header) {
    return header.first == "Member" &&
           (replaced.empty() || std::find(replaced.begin(), replaced.end(), header.second) !=
                                    replaced.end());
  });
  add_token_member(list, std::move(member));
}

// The current setup's header list; "ring1 '{}' not found" without one.
CliResult<HeaderList> existing_setup(CmdContext& context, std::string_view name) {
  // A missing setup becomes the not-found message. Otherwise the text is parsed into the ordered
  // header list, which callers edit and store back whole.
  VUSK_ASSIGN_OR_RETURN(const std::optional<std::string> text,
                        admin::get_setup(context, setup_urc(name)));
  if (!text) return plain_fail(fmt::format("ring1 '{}' not found", name));
  return admin::parse_headers(*text);
}

CliResult<void> store_and_print(RunContext& ctx, CmdContext& context, std::string_view name,
                                const HeaderList& list, std::string_view message) {
  // Stores the edited header list as the account's setup, then prints the caller's message
  // followed by the lines of the store reply.
  VUSK_ASSIGN_OR_RETURN(const std::string reply,
                        admin::store_setup(context, kRing1Setup, "repo", "admin",
                                           setup_location(name), list));
  return write_all(ctx.io.out, std::string(message) + admin::stored_lines(reply, ""));
}

// The setup's header text as shown: secret token values hidden.
std::string redacted_setup(std::string_view text) {
  // Walks the text line by line, keeping each line's ending. A line starting with the token header
  // gets its value replaced, keeping "\r\n" or "\n" if it had one. For example,
  // "Ring1-Secret-Token: abc\n" becomes "Ring1-Secret-Token: <redacted>\n". Other lines pass
  // through unchanged.
  constexpr std::string_view kToken = "Ring1-Secret-Token: ";
  std::string out;
  while (!text.empty()) {
    const auto lf = text.find('\n');
    const std::string_view line =
        lf == std::string_view::npos ? text : text.substr(0, lf + 1);
    text.remove_prefix(line.size());
    if (line.starts_with(kToken)) {
      out += kToken;
      out += "<redacted>";
      if (line.ends_with("\r\n")) out += "\r\n";
      else if (line.ends_with('\n')) out += '\n';
    } else {
      out += line;
    }
  }
  return out;
}

CliResult<void> create(RunContext& ctx, const std::vector<std::string>& free) {
  // A new account gets Ring1-Name, plus a token member when a token is given. A reserved name must
  // have no token and every other name needs one. Both rules are checked before connecting.
  if (free.empty()) return plain_fail("ring1 name required");
  const std::string& name = free[0];
  VUSK_TRY(validate_name(name));
  std::optional<std::string> token;
  if (free.size() > 1) token = free[1];
  if (reserved(name) && token) {
    return plain_fail(fmt::format("'{}' is a reserved ring1 that must not have a token", name));
  }
  if (!reserved(name) && !token) {
    return plain_fail(fmt::format(
        "token required for ring1 '{}' (only 'anyone' and 'guest' can omit token)", name));
  }
  VUSK_ASSIGN_OR_RETURN(CmdContext context, CmdContext::for_repo(ctx, std::nullopt));
  VUSK_ASSIGN_OR_RETURN(const std::optional<std::string> existing,
                        admin::get_setup(context, setup_urc(name)));
  // create refuses to overwrite an existing setup, so a token change has to go through set_token.
  if (existing) return plain_fail(fmt::format("ring1 '{}' already exists", name));
  HeaderList list{{"Ring1-Name", name}};
  if (token) {
    VUSK_ASSIGN_OR_RETURN(std::string member, member_key_for(context, name, *token));
    add_token_member(list, std::move(member));
  }
  return store_and_print(ctx, context, name, list, fmt::format("Created ring1 '{}'\n", name));
}

CliResult<void> set_token(RunContext& ctx, const std::string& name, const std::string& token) {
  VUSK_TRY(validate_name(name));
  // Unlike create, this requires the account to exist. Only the token member changes; every other
  // header is stored back as it was read.
  if (reserved(name)) {
    return plain_fail(fmt::format("'{}' is a reserved ring1 that must not have a token", name));
  }
  VUSK_ASSIGN_OR_RETURN(CmdContext context, CmdContext::for_repo(ctx, std::nullopt));
  VUSK_ASSIGN_OR_RETURN(HeaderList list, existing_setup(context, name));
  VUSK_ASSIGN_OR_RETURN(std::string member, member_key_for(context, name, token));
  replace_token_member(list, std::move(member));
  return store_and_print(ctx, context, name, list,
                         fmt::format("Updated token for ring1 '{}'\n", name));
}

CliResult<void> expire(RunContext& ctx, const std::vector<std::string>& free, bool clear) {
  // free is non-empty here, because cmd_ring1 prints help instead when no name is given. --clear
  // takes precedence over a given <tai>.
  const std::string& name = free[0];
  VUSK_ASSIGN_OR_RETURN(CmdContext context, CmdContext::for_repo(ctx, std::nullopt));
  VUSK_ASSIGN_OR_RETURN(HeaderList list, existing_setup(context, name));
  if (clear) {
    admin::clear_expire(kRing1Setup, list);
    return store_and_print(ctx, context, name, list,
                           fmt::format("Cleared expiration for ring1 '{}'\n", name));
  }
  if (free.size() < 2) return plain_fail("expire requires <tai> or --clear");
  const std::string& tai = free[1];
  // The time is validated before the list changes, so a bad value stores nothing.
  VUSK_TRY(admin::validate_tai(tai));
  admin::set_expire(kRing1Setup, list, tai);
  return store_and_print(ctx, context, name, list,
                         fmt::format("Set expiration for ring1 '{}' to {}\n", name, tai));
}

CliResult<void> acl(RunContext& ctx, const std::vector<std::string>& free) {
  // free is non-empty here, as cmd_ring1 prints help otherwise. With only a name, the rules are
  // listed and nothing is stored.
  const std::string& name = free[0];
  VUSK_ASSIGN_OR_RETURN(CmdContext context, CmdContext::for_repo(ctx, std::nullopt));
  VUSK_ASSIGN_OR_RETURN(HeaderList list, existing_setup(context, name));
  if (free.size() == 1) {
    std::string out;
    for (const auto& rule : admin::list_rules(kRing1Setup, list)) out += rule + "\n";
    return write_all(ctx.io.out, out);
  }
  const std::string& action = free[1];
  if (action == "add") {
    if (free.size() < 4) return plain_fail("acl add requires <ops> <coord>");
    const std::string& ops = free[2];
    const std::string& coordinate = free[3];
    VUSK_TRY(admin::validate_ops(ops));
    // The ops pass admin::validate_ops and the coordinate must start with "//" before the rule is
    // added and the whole setup stored.
    if (!coordinate.starts_with("//")) return plain_fail("coordinate must start with //");
    admin::add_rule(kRing1Setup, list, ops, coordinate);
    return store_and_print(ctx, context, name, list,
                           fmt::format("Added ACL rule: {} {}\n", ops, coordinate));
  }
  if (action == "remove") {
    if (free.size() < 3) return plain_fail("acl remove requires <coord>");
    const std::string& coordinate = free[2];
    const std::size_t before = list.size();
    admin::remove_rule(kRing1Setup, list, coordinate);
    // If the header count is unchanged, no rule matched. This is reported as an error instead of
    // storing an unchanged setup.
    if (list.size() == before) {
      return plain_fail(fmt::format("no ACL rule found for coordinate {}", coordinate));
    }
    return store_and_print(ctx, context, name, list,
                           fmt::format("Removed ACL rule for {}\n", coordinate));
  }
  if (action == "clear") {
    admin::clear_rules(kRing1Setup, list);
    return store_and_print(ctx, context, name, list,
                           fmt::format("Cleared all ACL rules for ring1 '{}'\n", name));
  }
  return plain_fail(fmt::format("unknown acl action: {} (use add/remove/clear)", action));
}

CliResult<void> list_accounts(RunContext& ctx) {
  VUSK_ASSIGN_OR_RETURN(CmdContext context, CmdContext::for_repo(ctx, std::nullopt));
  // Lists the children of //repo/admin/ring1/. Trailing slashes are stripped, so "alice/" prints
  // as "alice", and empty lines and a lone "|" are skipped.
  VUSK_ASSIGN_OR_RETURN(const std::string reply, context.send_str(kListWord, "//repo/admin/ring1/"));
  std::string out;
  for_each_line(reply, [&](std::string_view line) {
    while (line.ends_with('/')) line.remove_suffix(1);
    if (line.empty() || line == "|") return;
    out += line;
    out += '\n';
  });
  return write_all(ctx.io.out, out);
}

}  // namespace

CliResult<void> cmd_ring1(std::span<const std::string> args, const GlobalOptions&,
                          RunContext& ctx) {
  // Dispatches on the first argument and parses the rest with -h/--help, plus --clear for expire
  // only. Subcommands missing required arguments print their help. create is the exception: it
  // reports the missing name instead.
  if (args.empty() || args[0] == "-h" || args[0] == "--help") {
    return write_all(ctx.io.out, kRing1Help);
  }
  const std::string& word = args[0];
  OptionSet set;
  set.optflag("h", "help", "Show help");
  if (word == "expire") set.optflag("", "clear", "Remove expiration");
  auto parse = [&]() { return parse_opts(set, args.subspan(1)); };

  if (word == "create") {
    VUSK_ASSIGN_OR_RETURN(const Matches m, parse());
    if (m.opt_present("help")) return write_all(ctx.io.out, kCreateHelp);
    return create(ctx, m.free());
  }
  if (word == "token") {
    VUSK_ASSIGN_OR_RETURN(const Matches m, parse());
    if (m.opt_present("help") || m.free().size() < 2) return write_all(ctx.io.out, kTokenHelp);
    return set_token(ctx, m.free()[0], m.free()[1]);
  }
  if (word == "derive") {
    VUSK_ASSIGN_OR_RETURN(const Matches m, parse());
    if (m.opt_present("help") || m.free().size() < 2) return write_all(ctx.io.out, kDeriveHelp);
    // derive only prints the member key a token would produce and stores nothing. It still
    // connects, because the derivation needs the repository greeting.
    VUSK_ASSIGN_OR_RETURN(CmdContext context, CmdContext::for_repo(ctx, std::nullopt));
    VUSK_ASSIGN_OR_RETURN(const std::string member,
                          member_key_for(context, m.free()[0], m.free()[1]));
    return write_all(ctx.io.out, member + "\n");
  }
  if (word == "expire") {
    VUSK_ASSIGN_OR_RETURN(const Matches m, parse());
    if (m.opt_present("help") || m.free().empty()) return write_all(ctx.io.out, kExpireHelp);
    return expire(ctx, m.free(), m.opt_present("clear"));
  }
  if (word == "acl") {
    VUSK_ASSIGN_OR_RETURN(const Matches m, parse());
    if (m.opt_present("help") || m.free().empty()) return write_all(ctx.io.out, kAclHelp);
    return acl(ctx, m.free());
  }
  if (word == "show") {
    VUSK_ASSIGN_OR_RETURN(const Matches m, parse());
    if (m.opt_present("help") || m.free().empty()) return write_all(ctx.io.out, kShowHelp);
    VUSK_ASSIGN_OR_RETURN(CmdContext context, CmdContext::for_repo(ctx, std::nullopt));
    // Fetches the setup's headers and prints them with token values redacted.
    VUSK_ASSIGN_OR_RETURN(const std::string text,
                          context.send_str(kHeadersWord, setup_urc(m.free()[0])));
    return write_all(ctx.io.out, redacted_setup(text));
  }
  if (word == "list") {
    VUSK_ASSIGN_OR_RETURN(const Matches m, parse());
    if (m.opt_present("help")) return write_all(ctx.io.out, kListHelp);
    return list_accounts(ctx);
  }
  return plain_fail(fmt::format("unknown ring1 subcommand: {}", word));
}

}  // namespace vusk::cli
