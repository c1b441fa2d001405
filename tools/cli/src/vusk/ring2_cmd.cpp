// `vusk ring2`: a group's setup packet and member list at the home
// repository, and the local derivation of a password member's keys.

#include <fmt/format.h>

#include "vusk/cli/client_errors.hpp"
#include "vusk/cli/commands.hpp"
#include "vusk/cli/context.hpp"
#include "vusk/cli/dispatch.hpp"
#include "vusk/cli/reply_text.hpp"
#include "vusk/cli/setup_admin.hpp"
#include "vusk/client/auth.hpp"
#include "vusk/client/lines.hpp"
#include "vusk/client/signer.hpp"
#include "vusk/common/utf8.hpp"
#include "vusk/common/white_space.hpp"
#include "vusk/common/wire_words.hpp"
#include "vusk/packet/keys.hpp"
#include "vusk/vsb3/typed_text.hpp"

namespace vusk::cli {
namespace {

using admin::HeaderList;
using admin::kRing2Setup;

// The three wire command words this file sends. Headers returns a stored packet's header text,
// which is printed as is or parsed into a HeaderList. Members lists a group. Add stores a new
// packet.
constexpr std::string_view kHeadersWord = wire::command::kHeaders;
constexpr std::string_view kMembersWord = wire::command::kMembers;
constexpr std::string_view kAddWord = wire::command::kAdd;

// Each row pads the usage form to 36 columns before its description. For example, "setup //group"
// is 13 characters, so 23 spaces follow it.
std::string ring2_help() {
  auto row = [](std::string_view form, std::string_view what) {
    return fmt::format("  {:<36}{}\n", form, what);
  };
  std::string out = "Ring2 (group) administration\n\nUsage: vusk ring2 <subcommand>\n\nSubcommands:\n";
  out += row("setup //group", "Show group setup");
  out += row("setup //group --init", "Create initial group setup");
  out += row("setup //group expire <tai>", "Set expiration");
  out += row("setup //group expire --clear", "Remove expiration");
  out += row("setup //group acl", "List ACL rules");
  out += row("setup //group acl add <ops> <coord>", "Add ACL rule");
  out += row("setup //group acl remove <coord>", "Remove ACL rule");
  out += row("setup //group acl clear", "Clear all ACL rules");
  out += "\n";
  out += row("members //group", "List members");
  out += row("members //group add <key> [tags...]", "Add member");
  out += row("members //group remove <key>", "Remove member");
  out += row("derive //group <user> <password>", "Derive Ring2 adhoc key");
  out += "\nRequires appropriate credentials (VUSK_SIGNER with signing key).\n";
  return out;
}

constexpr std::string_view kSetupHelp =
    "Manage group setup\n\n"
    "Usage: vusk ring2 setup //group              Show setup\n"
    "       vusk ring2 setup //group --init       Create initial setup\n"
    "       vusk ring2 setup //group expire <tai> Set expiration\n"
    "       vusk ring2 setup //group expire --clear  Remove expiration\n"
    "       vusk ring2 setup //group acl          List ACL rules\n"
    "       vusk ring2 setup //group acl add <ops> <coord>  Add rule\n"
    "       vusk ring2 setup //group acl remove <coord>     Remove rule\n"
    "       vusk ring2 setup //group acl clear    Clear all rules\n";
constexpr std::string_view kMembersHelp =
    "Manage group membership\n\n"
    "Usage: vusk ring2 members //group            List members\n"
    "       vusk ring2 members //group add <key> [tags...]  Add member\n"
    "       vusk ring2 members //group remove <key>         Remove member\n";
constexpr std::string_view kDeriveHelp =
    "Derive Ring2 adhoc signer and keys\n\n"
    "Usage: vusk ring2 derive //group <user> <password>\n";

// Flushes only after a successful write, so output is pushed out before the command returns. A
// failed write or flush becomes an Io-kind CLI error.
CliResult<void> write_all(ByteWriter& out, std::string_view bytes) {
  auto written = out.write(bytes);
  if (written) written = out.flush();
  if (!written) return cli_fail(CliError::from(written.error(), CliErrorKind::Io));
  return {};
}

// Keeps the text between the leading "//" and the next '/', or to the end if there is none.
// "//team/admin/x" and "//team" both give "team". "///x" fails as an empty name. The name is not
// checked further.
CliResult<std::string> extract_group(std::string_view text) {
  if (!text.starts_with("//")) return plain_fail("coordinate must start with //");
  std::string_view rest = text.substr(2);
  std::string_view group = rest.substr(0, rest.find('/'));
  if (group.empty()) return plain_fail("group name cannot be empty");
  return std::string(group);
}

// The signing key must decode as typed text with type '&'. Its raw bytes then yield the
// verification key. Decode and derivation failures are reported separately.
CliResult<std::string> derive_vkey(std::string_view signing_key) {
  auto typed = vsb3::t_b64a_h3_decode(signing_key);
  if (!typed) return plain_fail(fmt::format("invalid signing key: {}", typed.error().to_string()));
  if (typed->type != '&') return plain_fail("not a signing key (expected & prefix)");
  auto vkey = packet::get_verification_key(typed->bytes);
  if (!vkey) {
    return cli_fail(CliError::plain(vkey.error().to_string())
                        .add_context("failed to derive verification key"));
  }
  return std::move(vkey).value();
}

// The key of a Member value: its first word at Unicode white space.
std::string_view member_key(std::string_view value) {
  // "V.abc.H3 admin ops" gives "V.abc.H3". An empty or all-white-space value gives an empty view
  // at the end of value.
  const std::vector<std::string_view> words = split_white_space(value);
  return words.empty() ? value.substr(value.size()) : words.front();
}

// Group, App and Location always come first and "Seal-By: oldest" always comes last. Any
// same-named entries in list are skipped, along with TAI, Seal-Sig and Data-Length, so each of
// these appears only as written here. Other headers, such as Member lines, keep their order.
std::string build_members_pac_headers(std::string_view group, const HeaderList& list) {
  std::string text = fmt::format("Group: {}\nApp: admin\nLocation: members\n", group);
  for (const auto& [name, value] : list) {
    if (name == "App" || name == "TAI" || name == "Group" || name == "Seal-By" ||
        name == "Location" || name == "Seal-Sig" || name == "Data-Length") {
      continue;
    }
    text += fmt::format("{}: {}\n", name, value);
  }
  text += "Seal-By: oldest\n";
  return text;
}

// Stores the members packet with an Add of the header text and empty data. A reply that is not
// valid UTF-8 is turned into a failure.
CliResult<std::string> store_members(CmdContext& context, std::string_view group,
                                     const HeaderList& list) {
  const std::string headers = build_members_pac_headers(group, list);
  VUSK_ASSIGN_OR_RETURN(std::string reply,
                        context.send(kAddWord, client::build_add_args(headers, std::string_view())));
  if (!is_valid_utf8(reply)) return plain_fail(utf8_error(reply));
  return reply;
}

// Separates the words with single spaces. An empty span gives an empty string.
std::string join(std::span<const std::string> words) {
  std::string out;
  for (const auto& word : words) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

// With help or no arguments, prints help and succeeds. free[0] must be a group coordinate.
CliResult<void> setup(RunContext& ctx, const Matches& m) {
  const std::vector<std::string>& free = m.free();
  if (m.opt_present("help") || free.empty()) return write_all(ctx.io.out, kSetupHelp);
  VUSK_ASSIGN_OR_RETURN(const std::string group, extract_group(free[0]));
  VUSK_ASSIGN_OR_RETURN(CmdContext context, CmdContext::for_repo(ctx, std::nullopt));
  // The address of the group's setup packet. Both the plain show and get_setup read from it.
  const std::string urc = fmt::format("//{}/admin/setup/|", group);
  const bool init = m.opt_present("init");
  // A bare "setup //group" prints the setup's raw header text without parsing it.
  if (free.size() == 1 && !init) {
    VUSK_ASSIGN_OR_RETURN(const std::string text, context.send_str(kHeadersWord, urc));
    return write_all(ctx.io.out, text);
  }
  // Every change goes through this lambda. It stores the whole list as the group's setup, then
  // prints the message followed by the stored lines from the reply.
  auto store = [&](const HeaderList& list, std::string message) -> CliResult<void> {
    VUSK_ASSIGN_OR_RETURN(const std::string reply,
                          admin::store_setup(context, kRing2Setup, group, "admin", "setup", list));
    return write_all(ctx.io.out, message + admin::stored_lines(reply, ""));
  };
  // --init refuses to overwrite an existing setup. A new setup holds only Ring2-Name set to the
  // group.
  if (init) {
    VUSK_ASSIGN_OR_RETURN(const std::optional<std::string> current,
                          admin::get_setup(context, urc));
    if (current) return plain_fail(fmt::format("group '{}' setup already exists", group));
    return store({{"Ring2-Name", group}}, fmt::format("Created group setup for '{}'\n", group));
  }
  // free has at least two entries here, because the one-argument case and --init have already
  // returned.
  const std::string& action = free[1];
  if (action != "expire" && action != "acl") {
    return plain_fail(fmt::format("unknown setup subcommand: {}", action));
  }
  // Both expire and acl edit the current setup, so that setup must already exist.
  VUSK_ASSIGN_OR_RETURN(const std::optional<std::string> current, admin::get_setup(context, urc));
  if (!current) return plain_fail(fmt::format("group '{}' setup not found", group));
  HeaderList list = admin::parse_headers(*current);
  if (action == "expire") {
    // "--clear" is accepted either as the parsed flag or as a literal third word.
    if (m.opt_present("clear") || (free.size() > 2 && free[2] == "--clear")) {
      admin::clear_expire(kRing2Setup, list);
      return store(list, fmt::format("Cleared expiration for group '{}'\n", group));
    }
    // Any other expire form needs a TAI, which is validated before it is written into the list.
    if (free.size() < 3) return plain_fail("expire requires <tai> or --clear");
    VUSK_TRY(admin::validate_tai(free[2]));
    admin::set_expire(kRing2Setup, list, free[2]);
    return store(list, fmt::format("Set expiration for group '{}' to {}\n", group, free[2]));
  }
  // "acl" with no verb lists the rules, one per line. An empty rule list prints nothing.
  if (free.size() == 2) {
    std::string out;
    for (const auto& rule : admin::list_rules(kRing2Setup, list)) out += rule + "\n";
    return write_all(ctx.io.out, out);
  }
  const std::string& verb = free[2];
  if (verb == "add") {
    // The coordinate must start with "//group/". For group team, "//team/docs" is accepted, but
    // "//teamx/docs" fails because the slash is part of the prefix.
    if (free.size() < 5) return plain_fail("acl add requires <ops> <coord>");
    VUSK_TRY(admin::validate_ops(free[3]));
    const std::string scope = fmt::format("//{}/", group);
    if (!free[4].starts_with(scope)) {
      return plain_fail(fmt::format("Ring2 rules must be scoped to the group ({}...)", scope));
    }
    admin::add_rule(kRing2Setup, list, free[3], free[4]);
    return store(list, fmt::format("Added ACL rule: {} {}\n", free[3], free[4]));
  }
  if (verb == "remove") {
    if (free.size() < 4) return plain_fail("acl remove requires <coord>");
    // A removal is detected only by a change in the list's size. An unchanged size means no rule
    // matched.
    const std::size_t before = list.size();
    admin::remove_rule(kRing2Setup, list, free[3]);
    if (list.size() == before) {
      return plain_fail(fmt::format("no ACL rule found for coordinate {}", free[3]));
    }
    return store(list, fmt::format("Removed ACL rule for {}\n", free[3]));
  }
  if (verb == "clear") {
    admin::clear_rules(kRing2Setup, list);
    return store(list, fmt::format("Cleared all ACL rules for group '{}'\n", group));
  }
  return plain_fail(fmt::format("unknown acl action: {}", verb));
}

// With help or no arguments, prints help. Otherwise free[0] names the group.
CliResult<void> members(RunContext& ctx, const Matches& m) {
  const std::vector<std::string>& free = m.free();
  if (m.opt_present("help") || free.empty()) return write_all(ctx.io.out, kMembersHelp);
  VUSK_ASSIGN_OR_RETURN(const std::string group, extract_group(free[0]));
  VUSK_ASSIGN_OR_RETURN(CmdContext context, CmdContext::for_repo(ctx, std::nullopt));
  // A bare "members //group" asks the repository to list members for "//group" and prints the
  // reply's lines.
  if (free.size() == 1) {
    VUSK_ASSIGN_OR_RETURN(const std::string reply,
                          context.send_str(kMembersWord, fmt::format("//{}", group)));
    return write_all(ctx.io.out, reply_lines(reply));
  }
  // The members packet's address. Add reads it through get_setup, and remove reads it with
  // Headers.
  const std::string urc = fmt::format("//{}/admin/members/|", group);
  const std::string& action = free[1];
  if (action == "add") {
    if (free.size() < 3) return plain_fail("members add requires <key>");
    const std::string& key = free[2];
    // Only the V. prefix and .H3 suffix are checked here. The middle of the key is not decoded.
    if (!key.starts_with("V.") || !key.ends_with(".H3")) {
      return plain_fail("verification key must be in V.<base64>.H3 format");
    }
    // A missing members packet starts an empty list. A Member whose first word equals the key is a
    // duplicate, whatever tags it carries.
    VUSK_ASSIGN_OR_RETURN(const std::optional<std::string> current, admin::get_setup(context, urc));
    HeaderList list;
    if (current) list = admin::parse_headers(*current);
    for (const auto& [name, value] : list) {
      if (name == "Member" && member_key(value) == key) {
        return plain_fail(fmt::format("member {} already exists", key));
      }
    }
    // subspan(3) is valid because free has at least three entries. "add V.k.H3 a b" stores the
    // Member value "V.k.H3 a b".
    const std::string tags = join(std::span(free).subspan(3));
    list.emplace_back("Member", tags.empty() ? key : fmt::format("{} {}", key, tags));
    VUSK_ASSIGN_OR_RETURN(const std::string reply, store_members(context, group, list));
    std::string out = fmt::format("Added member {}\n", key);
    if (!tags.empty()) out += fmt::format("  Tags: {}\n", tags);
    return write_all(ctx.io.out, out + admin::stored_lines(reply, ""));
  }
  if (action == "remove") {
    if (free.size() < 3) return plain_fail("members remove requires <key>");
    const std::string& key = free[2];
    // Reads the current headers and removes every Member entry whose first word equals the key.
    // The remaining headers are rewritten through store_members.
    VUSK_ASSIGN_OR_RETURN(const std::string text, context.send_str(kHeadersWord, urc));
    HeaderList list = admin::parse_headers(text);
    const std::size_t before = list.size();
    std::erase_if(list, [&](const auto& pair) {
      return pair.first == "Member" && member_key(pair.second) == key;
    });
    if (list.size() == before) return plain_fail(fmt::format("member {} not found", key));
    VUSK_ASSIGN_OR_RETURN(const std::string reply, store_members(context, group, list));
    return write_all(ctx.io.out,
                     fmt::format("Removed member {}\n", key) + admin::stored_lines(reply, ""));
  }
  return plain_fail(fmt::format("unknown members action: {} (use add/remove)", action));
}

// Local only: the keys a password member signs with, from the same
// credential input the signer text "ring2:<group>/<user>|<password>" uses.
CliResult<void> derive(RunContext& ctx, const Matches& m) {
  // Needs group, user and password. With fewer arguments, help is printed and the command still
  // succeeds.
  const std::vector<std::string>& free = m.free();
  if (m.opt_present("help") || free.size() < 3) return write_all(ctx.io.out, kDeriveHelp);
  VUSK_ASSIGN_OR_RETURN(const std::string group, extract_group(free[0]));
  // "//team alice pw" gives the credential "team/alice|pw".
  const std::string credential = fmt::format("{}/{}|{}", group, free[1], free[2]);
  // Checks that the same text parses as a ring2 signer, so invalid input fails here. The parsed
  // signer itself is discarded.
  VUSK_TRY(lift_client(client::Signer::parse("ring2:" + credential)));
  VUSK_ASSIGN_OR_RETURN(const Secret signing,
                        lift_client(client::auth::derive_ring2_adhoc_signing_key(credential)));
  // The verification key is derived from the derived secret, just as it would be for a stored '&'
  // key.
  VUSK_ASSIGN_OR_RETURN(const std::string verification, derive_vkey(signing.view()));
  // Showing the key is this command's purpose.
  return write_all(ctx.io.out, fmt::format("Signer: ring2:{}\nSecret-Key: {}\nVerification-Key: {}\n",
                                           credential, signing.view(), verification));
}

}  // namespace

// Help is checked before the word is inspected. Unknown words fail before any option parsing
// happens.
CliResult<void> cmd_ring2(std::span<const std::string> args, const GlobalOptions&,
                          RunContext& ctx) {
  if (args.empty() || args[0] == "-h" || args[0] == "--help") {
    return write_all(ctx.io.out, ring2_help());
  }
  const std::string& word = args[0];
  // Only setup accepts --init and --clear. members and derive accept only help. The options are
  // parsed from the arguments after the subcommand word.
  OptionSet set;
  if (word == "setup") {
    set.optflag("", "init", "Create initial group setup");
    set.optflag("", "clear", "Clear (for expire --clear)");
  } else if (word != "members" && word != "derive") {
    return plain_fail(fmt::format("unknown ring2 subcommand: {}", word));
  }
  set.optflag("h", "help", "Show help");
  auto parsed = set.parse(args.subspan(1));
  if (!parsed) return cli_fail(CliError::from(parsed.error()));
  if (word == "setup") return setup(ctx, *parsed);
  if (word == "members") return members(ctx, *parsed);
  // word can only be "derive" here, because other words were rejected above.
  return derive(ctx, *parsed);
}

}  // namespace vusk::cli
