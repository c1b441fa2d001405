// route local app|group|auth and route join: the user's own route records
// in the home repository.

#include <fmt/format.h>

#include "vusk/cli/client_errors.hpp"
#include "vusk/cli/context.hpp"
#include "vusk/cli/dispatch.hpp"
#include "vusk/cli/route_cmds.hpp"
#include "vusk/cli/route_coords.hpp"
#include "vusk/client/calls.hpp"
#include "vusk/client/lines.hpp"
#include "vusk/client/signer.hpp"
#include "vusk/common/wire_words.hpp"
#include "vusk/packet/build.hpp"
#include "vusk/packet/keys.hpp"

namespace vusk::cli {
namespace {

constexpr std::string_view kDetachWord = wire::command::kDetach;

constexpr std::string_view kAppSetHelp =
    "Set a local exact-app route override/bootstrap\n\n"
    "Usage: vusk route local app set [OPTIONS] <coordinate> <address>\n\n"
    "Options:\n"
    "  --verify        Connect to repo, verify HELLO, store key\n"
    "  --signer <s>    Override signer for home repo\n";
constexpr std::string_view kAppListHelp =
    "List local exact-app route records\n\n"
    "Usage: vusk route local app list [OPTIONS]\n\n"
    "Options:\n"
    "  --signer <s>     Override signer\n";
constexpr std::string_view kAppShowHelp =
    "Show local exact-app route record\n\n"
    "Usage: vusk route local app show [OPTIONS] <coordinate>\n\n"
    "Options:\n"
    "  --signer <s>     Override signer\n";
constexpr std::string_view kAppRemoveHelp =
    "Remove a local exact-app route record\n\n"
    "Usage: vusk route local app remove [OPTIONS] <coordinate>\n\n"
    "Options:\n"
    "  --signer <s>     Override signer\n";
constexpr std::string_view kGroupHelp =
    "Manage local exact-group route anchors\n\n"
    "Usage: vusk route local group <set|list|show|remove> ...\n";
constexpr std::string_view kAuthHelp =
    "Manage local route auth records\n\n"
    "Usage: vusk route local auth <init|set|show|remove> ...\n";
constexpr std::string_view kAuthSetUsage =
    "Usage: vusk route local auth set [OPTIONS] //<group> [//group/app]\n"
    "  --auth <identity>   Store identity text such as anyone, ring1:<name>|&.<key>.H3, or "
    "ring2:<group>|&.<key>.H3\n";
constexpr std::string_view kJoinHelp =
    "Join a remote repo by creating local route app and local route auth records\n\n"
    "Usage: vusk route join [OPTIONS] <coordinate> <address>\n\n"
    "Options:\n"
    "  --signer <s>    Override signer for home repo\n\n"
    "Examples:\n"
    "  vusk route join //chess/game quib+chess.example.com\n"
    "  vusk route join //work/docs tcp+docs.example.com:4777\n";

// Flushes only after a successful write. A failure in either step becomes an Io error.
CliResult<void> write_all(ByteWriter& out, std::string_view bytes) {
  auto written = out.write(bytes);
  if (written) written = out.flush();
  if (!written) return cli_fail(CliError::from(written.error(), CliErrorKind::Io));
  return {};
}

// Without with_help, the set has no help option at all. The group and auth subcommands use that
// form because their dispatchers check for -h only in the first word.
OptionSet signer_only(bool with_help) {
  OptionSet set;
  set.optopt("", "signer", "Override signer", "SIGNER");
  if (with_help) set.optflag("h", "help", "Show help");
  return set;
}

// The entries of a listing: lines without CR, empty ones skipped, every
// trailing "/" removed.
std::vector<std::string> listing_entries(std::string_view text) {
  // Example: the listing line "chess//\r" gives the entry "chess", and a line that is only "/" is
  // dropped.
  std::vector<std::string> out;
  for (std::string_view line : client::Lines(std::string(text))) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    while (line.ends_with('/')) line.remove_suffix(1);
    if (!line.empty()) out.emplace_back(line);
  }
  return out;
}

// A missing item can come back as either a Response or a Fatal error. Both count as not found when
// the code word matches.
bool is_not_found(const CliError& error) {
  return (error.kind() == CliErrorKind::Response || error.kind() == CliErrorKind::Fatal) &&
         error.code_word() == wire::kNotFound;
}

// A listing of the home repository; a level it does not have is empty.
CliResult<std::vector<std::string>> list_home(CmdContext& home, const std::string& prefix) {
  // The prefix ends in "/", so the listing names the children of that level. Any error other than
  // not found is passed up.
  auto text = home.send_str(client::kListWord, prefix);
  if (!text) {
    if (is_not_found(text.error())) return std::vector<std::string>();
    return Unexpected(text.error());
  }
  return listing_entries(*text);
}

// Returns only the first header with exactly this name, or nullopt when the record has none.
std::optional<std::string> first_header(const packet::Packet& record, std::string_view name) {
  for (const auto& pair : record.unpack().custom_headers()) {
    if (pair.name == name) return std::string(pair.value);
  }
  return std::nullopt;
}

// The home context for writing, with the run's dry-run and verbose
// switches applied here, so that the copies of a request that stores a
// signer can show its secret redacted while the real request carries it.
class HomeWriter {
 public:
  // Resolves the home repository context, applying the optional signer override, and captures the
  // run's dry-run and verbose switches for add().
  static CliResult<HomeWriter> open(RunContext& run, const std::optional<std::string>& signer,
                                    const GlobalOptions& options) {
    VUSK_ASSIGN_OR_RETURN(CmdContext context, CmdContext::for_repo(run, signer));
    return HomeWriter(run, std::move(context), options.dry_run, options.verbose);
  }

  CmdContext& context() { return context_; }

  // ADD of a record with empty data; the reply is not looked at.
  CliResult<void> add(const std::string& header_text) {
    // args carries the real header text that is sent. shown carries the redacted copy and is used
    // only to build the request bytes that get printed.
    const std::string args = client::build_add_args(header_text, std::string_view());
    const std::string shown = client::build_add_args(redact_auth_lines(header_text), std::string_view());
    // Dry run prints the redacted request to stdout and stops before anything is sent. Verbose
    // prints it to stderr and then sends the real request.
    if (dry_run_ || verbose_) {
      VUSK_ASSIGN_OR_RETURN(const std::string request,
                            lift_client(context_.client().build_request_bytes(client::kAddWord, shown)));
      if (dry_run_) {
        VUSK_TRY(write_all(run_.io.out, request));
        // The dry-run stop is returned as a failure carrying kDryRunMarker, so no caller goes on
        // to write further records or print "OK".
        return plain_fail(std::string(kDryRunMarker));
      }
      VUSK_TRY(write_all(run_.io.err, request));
    }
    VUSK_ASSIGN_OR_RETURN(const std::string reply,
                          lift_client(client::send_command(context_.client(), client::kAddWord, args)));
    // Verbose also echoes the reply, wrapped by create_blob, on stderr. Without verbose the reply
    // is discarded.
    if (verbose_) {
      auto blob = packet::create_blob(reply);
      if (!blob) {
        return cli_fail(CliError::from(blob.error()).add_context("failed to create response blob"));
      }
      VUSK_TRY(write_all(run_.io.err, *blob));
    }
    return {};
  }

 private:
  // Private, so a HomeWriter is only made through open(), which resolves the context first.
  HomeWriter(RunContext& run, CmdContext context, bool dry_run, bool verbose)
      : run_(run), context_(std::move(context)), dry_run_(dry_run), verbose_(verbose) {}
  RunContext& run_;
  CmdContext context_;
  bool dry_run_;
  bool verbose_;
};

// Every local route record lives under group "repo", app "route". Only the location tells records
// apart, for example "app/g/a", "group/g" or "auth/g/a".
std::string record_head(std::string_view location) {
  return fmt::format("Group: repo\nApp: route\nLocation: {}\nSeal-By: oldest\n", location);
}

// Stored at location app/<group>/<app>. The Upstream-Verification-Key header is written only when
// a key is given, which happens through --verify or route join.
CliResult<void> write_route_config(HomeWriter& home, const RouteCoordinate& at,
                                   std::string_view upstream,
                                   const std::optional<std::string>& verification_key) {
  std::string text = record_head(fmt::format("app/{}/{}", at.group, at.app));
  text += fmt::format("Upstream: {}\n", upstream);
  if (verification_key) text += fmt::format("Upstream-Verification-Key: {}\n", *verification_key);
  return home.add(text);
}

// The location matches route_auth_urc: {g, a} goes to auth/g/a and {g, nullopt} goes to auth/g, so
// show and remove find what set and init wrote.
CliResult<void> write_route_auth_config(HomeWriter& home, const RouteAuthTarget& target,
                                        std::string_view auth) {
  const std::string location = target.app ? fmt::format("auth/{}/{}", target.group, *target.app)
                                          : fmt::format("auth/{}", target.group);
  return home.add(record_head(location) + fmt::format("Auth: {}\n", auth));
}

// The repository key of a remote, asked as anyone.
CliResult<std::string> remote_key(std::string_view address) {
  // Parses the address as a via spec, connects with the anyone signer, sends HELLO, and returns
  // the repository verifying key from the greeting. Any failure along the way is passed up.
  auto spec = client::parse_via(address);
  if (!spec) return plain_fail(spec.error().to_string());
  VUSK_ASSIGN_OR_RETURN(client::Client remote,
                        lift_client(client::connect(*spec, client::Signer::anyone())));
  VUSK_ASSIGN_OR_RETURN(const client::Greeting greeting, lift_client(remote.hello()));
  return greeting.repo_verifying_key;
}

// Used by auth_set only to validate the text before storing it, and by ensure_route_key to read an
// existing Auth value. The parse error is run through redact_signer_text together with the input
// text.
CliResult<client::Signer> parse_auth_signer(std::string_view text) {
  auto signer = client::Signer::parse(text);
  if (!signer) return plain_fail(redact_signer_text(signer.error().to_string(), text));
  return std::move(signer).value();
}

// Names are indexed by the signer variant's index, so their order must match the variant's
// alternatives. The static_assert fails to compile if the two counts differ.
std::string_view signer_kind_name(const client::Signer& signer) {
  constexpr std::string_view kNames[] = {"Anyone",     "Ring1",      "Ring1Adhoc",
                                         "Ring2",      "Ring2Adhoc", "Ring2Contextual"};
  static_assert(std::size(kNames) == std::variant_size_v<client::Signer::Variant>);
  return kNames[signer.variant().index()];
}

// The verification key of the group's ring2 route key, made and stored at
// the group-level auth record when there is none yet.
CliResult<std::string> ensure_route_key(HomeWriter& home, const std::string& group) {
  // Read past the run's switches: the record holds a signing key.
  auto record = client::get(home.context().client(), fmt::format("//repo/route/auth/{}", group));
  // Any GET failure, not only not found, is treated as "no record". A record that has no Auth
  // header is treated the same way, and both cases lead to a new key pair.
  std::optional<std::string> auth;
  if (record) auth = first_header(*record, "Auth");
  if (!auth) {
    // The signing key goes into the group-level auth record as "ring2:<group>|<signing key>", and
    // only the verification key is returned to the caller.
    const packet::KeyTexts pair = packet::generate_signing_verifying_pair();
    VUSK_TRY(write_route_auth_config(home, RouteAuthTarget{group, std::nullopt},
                                     fmt::format("ring2:{}|{}", group, pair.signing_key)));
    return pair.verification_key;
  }
  // An existing Auth value must parse as a Ring2 signer bound to this same group. Its verification
  // key is re-derived from the stored signing key, so a repeated join reports the same key.
  VUSK_ASSIGN_OR_RETURN(const client::Signer signer, parse_auth_signer(*auth));
  if (const auto* ring2 = std::get_if<client::Ring2Signer>(&signer.variant())) {
    if (ring2->group != group) {
      return plain_fail(
          fmt::format("existing route auth for '{}' is bound to group '{}'", group, ring2->group));
    }
    return derive_verification_key(ring2->signing_key.view());
  }
  return plain_fail(fmt::format("existing route auth for '{}' is not a Ring2 explicit signer: {}",
                                group, signer_kind_name(signer)));
}

// The hash of the Plex nested in a Seal: the second mark line.
std::optional<std::string> nested_plex_hash(const packet::Packet& record) {
  if (record.packet_type() != packet::PacketType::Seal) return std::nullopt;
  // Takes the second line of the hash text: for "S\nP\n…" the result is "P". With fewer than two
  // newlines the result is nullopt, so a second line with no '\n' after it also gives nullopt.
  const std::string lines = record.hashes();
  const auto first = lines.find('\n');
  if (first == std::string::npos) return std::nullopt;
  const auto second = lines.find('\n', first + 1);
  if (second == std::string::npos) return std::nullopt;
  return lines.substr(first + 1, second - first - 1);
}

// GET the current version at `address` and DETACH it. A record written by
// ADD is a Seal and the Plex inside it, both indexed at the location: the
// Plex goes too, or it would become the tip and the record would stay.
CliResult<void> remove_record(RunContext& ctx, const std::optional<std::string>& signer,
                              const std::string& address) {
  VUSK_ASSIGN_OR_RETURN(CmdContext home, CmdContext::for_repo(ctx, signer));
  // Fetches the record currently at the address, so the detach below targets whichever version is
  // the tip.
  VUSK_ASSIGN_OR_RETURN(const packet::Packet record, home.send_for_packet(client::kGetWord, address));
  // The Seal is detached first and must succeed. Only then is the nested Plex detached by its own
  // hash.
  VUSK_TRY(home.send(kDetachWord, record.pkt_hash()));
  if (auto plex = nested_plex_hash(record)) {
    auto detached = home.send(kDetachWord, *plex);
    // A Seal stored whole may have no Plex of its own in the index.
    if (!detached && !is_not_found(detached.error())) return Unexpected(detached.error());
  }
  return write_all(ctx.io.out, "OK\n");
}

CliResult<void> show_record(RunContext& ctx, const std::optional<std::string>& signer,
                            const std::string& address, bool redact) {
  // Prints the server's header text for the address. Only auth records are redacted, because their
  // Auth line can carry a signing key.
  VUSK_ASSIGN_OR_RETURN(CmdContext home, CmdContext::for_repo(ctx, signer));
  VUSK_ASSIGN_OR_RETURN(const std::string text, home.send_str(client::kHeadersWord, address));
  return write_all(ctx.io.out, redact ? redact_auth_lines(text) : text);
}

// --- app ---------------------------------------------------------------------

CliResult<void> app_set(std::span<const std::string> args, const GlobalOptions& options,
                        RunContext& ctx) {
  OptionSet set;
  set.optflag("", "verify", "Verify repo and store verification key");
  set.optopt("", "signer", "Override signer", "SIGNER");
  set.optflag("h", "help", "Show help");
  VUSK_ASSIGN_OR_RETURN(const Matches m, parse_opts(set, args));
  // Fewer than two free arguments prints the help and returns success instead of an error.
  if (m.opt_present("help") || m.free().size() < 2) return write_all(ctx.io.out, kAppSetHelp);
  VUSK_ASSIGN_OR_RETURN(const RouteCoordinate at, parse_route_coordinate(m.free()[0]));
  const std::string& address = m.free()[1];
  std::optional<std::string> key;
  // With --verify, the remote is contacted before the home repository is opened, so a failed check
  // writes nothing.
  if (m.opt_present("verify")) {
    VUSK_ASSIGN_OR_RETURN(key, remote_key(address));
  }
  VUSK_ASSIGN_OR_RETURN(HomeWriter home, HomeWriter::open(ctx, m.opt_str("signer"), options));
  VUSK_TRY(write_route_config(home, at, address, key));
  return write_all(ctx.io.out, "OK\n");
}

CliResult<void> app_list(std::span<const std::string> args, RunContext& ctx) {
  VUSK_ASSIGN_OR_RETURN(const Matches m, parse_opts(signer_only(true), args));
  if (m.opt_present("help")) return write_all(ctx.io.out, kAppListHelp);
  VUSK_ASSIGN_OR_RETURN(CmdContext home, CmdContext::for_repo(ctx, m.opt_str("signer")));
  // Walks two levels: it lists the groups, then the apps in each group, then GETs each app record.
  // A record that fails GET or has no Upstream is skipped silently, but a failed listing of one
  // group's apps ends the command.
  VUSK_ASSIGN_OR_RETURN(const auto groups, list_home(home, "//repo/route/app/"));
  std::string out;
  for (const auto& group : groups) {
    VUSK_ASSIGN_OR_RETURN(const std::string text,
                          home.send_str(client::kListWord, fmt::format("//repo/route/app/{}/", group)));
    for (const auto& app : listing_entries(text)) {
      auto record =
          home.send_for_packet(client::kGetWord, fmt::format("//repo/route/app/{}/{}", group, app));
      if (!record) continue;
      if (auto upstream = first_header(*record, "Upstream")) {
        out += fmt::format("//{}/{} -> {}\n", group, app, *upstream);
      }
    }
  }
  return write_all(ctx.io.out, out);
}

CliResult<void> app_show_or_remove(std::span<const std::string> args, RunContext& ctx,
                                   bool remove) {
  VUSK_ASSIGN_OR_RETURN(const Matches m, parse_opts(signer_only(true), args));
  if (m.opt_present("help") || m.free().empty()) {
    return write_all(ctx.io.out, remove ? kAppRemoveHelp : kAppShowHelp);
  }
  // A location in the coordinate is ignored, so "//g/a/x" shows or removes the record of "//g/a".
  VUSK_ASSIGN_OR_RETURN(const RouteCoordinate at, parse_route_coordinate(m.free()[0]));
  const std::string address = fmt::format("//repo/route/app/{}/{}", at.group, at.app);
  if (remove) return remove_record(ctx, m.opt_str("signer"), address);
  return show_record(ctx, m.opt_str("signer"), address, false);
}

CliResult<void> route_local_app(std::span<const std::string> args, const GlobalOptions& options,
                                RunContext& ctx) {
  // This dispatcher has no -h check of its own. The help for app subcommands comes from their own
  // option sets.
  if (args.empty()) return plain_fail("route local app requires a subcommand");
  const std::string& word = args[0];
  const auto rest = args.subspan(1);
  if (word == "set") return app_set(rest, options, ctx);
  if (word == "list") return app_list(rest, ctx);
  if (word == "show") return app_show_or_remove(rest, ctx, false);
  if (word == "remove") return app_show_or_remove(rest, ctx, true);
  return plain_fail(fmt::format("unknown route local app subcommand: {}", word));
}

// --- group -------------------------------------------------------------------

CliResult<void> group_set(std::span<const std::string> args, const GlobalOptions& options,
                          RunContext& ctx) {
  OptionSet set;
  set.optopt("", "upstream", "Group ingress endpoint", "VIA");
  set.optopt("", "route-authority-key", "Route authority verification key", "VKEY");
  set.optopt("", "upstream-vkey", "Upstream repo verification key", "VKEY");
  set.optopt("", "home-app", "Group landing app", "APP");
  set.optopt("", "signer", "Override signer", "SIGNER");
  VUSK_ASSIGN_OR_RETURN(const Matches m, parse_opts(set, args));
  if (m.free().empty()) {
    return write_all(ctx.io.out, "Usage: vusk route local group set [OPTIONS] //<group>\n");
  }
  VUSK_ASSIGN_OR_RETURN(const std::string group, parse_route_group_coordinate(m.free()[0]));
  // Both --upstream and --route-authority-key are checked before the home repository is opened.
  // The two optional headers are added only when their options are given.
  const auto upstream = m.opt_str("upstream");
  if (!upstream) return plain_fail("--upstream is required");
  const auto authority = m.opt_str("route-authority-key");
  if (!authority) return plain_fail("--route-authority-key is required");
  VUSK_ASSIGN_OR_RETURN(HomeWriter home, HomeWriter::open(ctx, m.opt_str("signer"), options));
  std::string text = record_head(fmt::format("group/{}", group));
  text += fmt::format("Upstream: {}\nRoute-Authority-Key: {}\n", *upstream, *authority);
  if (auto vkey = m.opt_str("upstream-vkey")) text += fmt::format("Upstream-Verification-Key: {}\n", *vkey);
  if (auto app = m.opt_str("home-app")) text += fmt::format("Home-App: {}\n", *app);
  VUSK_TRY(home.add(text));
  return write_all(ctx.io.out, "OK\n");
}

CliResult<void> group_list(std::span<const std::string> args, RunContext& ctx) {
  VUSK_ASSIGN_OR_RETURN(const Matches m, parse_opts(signer_only(false), args));
  VUSK_ASSIGN_OR_RETURN(CmdContext home, CmdContext::for_repo(ctx, m.opt_str("signer")));
  VUSK_ASSIGN_OR_RETURN(const auto groups, list_home(home, "//repo/route/group/"));
  std::string out;
  // Each group level is printed back in coordinate form, as "//<group>".
  for (const auto& group : groups) out += fmt::format("//{}\n", group);
  return write_all(ctx.io.out, out);
}

CliResult<void> group_show_or_remove(std::span<const std::string> args, RunContext& ctx,
                                     bool remove) {
  VUSK_ASSIGN_OR_RETURN(const Matches m, parse_opts(signer_only(false), args));
  if (m.free().empty()) {
    return write_all(ctx.io.out, fmt::format("Usage: vusk route local group {} [OPTIONS] //<group>\n",
                                             remove ? "remove" : "show"));
  }
  VUSK_ASSIGN_OR_RETURN(const std::string group, parse_route_group_coordinate(m.free()[0]));
  const std::string address = fmt::format("//repo/route/group/{}", group);
  if (remove) return remove_record(ctx, m.opt_str("signer"), address);
  return show_record(ctx, m.opt_str("signer"), address, false);
}

CliResult<void> route_local_group(std::span<const std::string> args, const GlobalOptions& options,
                                  RunContext& ctx) {
  if (args.empty() || args[0] == "-h" || args[0] == "--help") {
    return write_all(ctx.io.out, kGroupHelp);
  }
  const std::string& word = args[0];
  const auto rest = args.subspan(1);
  if (word == "set") return group_set(rest, options, ctx);
  if (word == "list") return group_list(rest, ctx);
  if (word == "show") return group_show_or_remove(rest, ctx, false);
  if (word == "remove") return group_show_or_remove(rest, ctx, true);
  return plain_fail(fmt::format("unknown route local group subcommand: {}", word));
}

// --- auth --------------------------------------------------------------------

std::string auth_usage(std::string_view word) {
  return fmt::format("Usage: vusk route local auth {} [OPTIONS] //<group> [//group/app]\n", word);
}

CliResult<void> auth_set(std::span<const std::string> args, const GlobalOptions& options,
                         RunContext& ctx) {
  OptionSet set;
  set.optopt("", "auth", "Identity text to store", "AUTH");
  set.optopt("", "signer", "Override signer", "SIGNER");
  VUSK_ASSIGN_OR_RETURN(const Matches m, parse_opts(set, args));
  if (m.free().empty()) return write_all(ctx.io.out, kAuthSetUsage);
  // The auth text is only checked here and the parsed signer is discarded. The text itself is
  // stored verbatim.
  VUSK_ASSIGN_OR_RETURN(const RouteAuthTarget target, parse_route_auth_target(m.free()[0]));
  const auto auth = m.opt_str("auth");
  if (!auth) return plain_fail("--auth is required");
  VUSK_TRY(parse_auth_signer(*auth));
  VUSK_ASSIGN_OR_RETURN(HomeWriter home, HomeWriter::open(ctx, m.opt_str("signer"), options));
  VUSK_TRY(write_route_auth_config(home, target, *auth));
  return write_all(ctx.io.out, "OK\n");
}

CliResult<void> auth_init(std::span<const std::string> args, const GlobalOptions& options,
                          RunContext& ctx) {
  VUSK_ASSIGN_OR_RETURN(const Matches m, parse_opts(signer_only(false), args));
  if (m.free().empty()) return write_all(ctx.io.out, auth_usage("init"));
  VUSK_ASSIGN_OR_RETURN(const RouteAuthTarget target, parse_route_auth_target(m.free()[0]));
  VUSK_ASSIGN_OR_RETURN(HomeWriter home, HomeWriter::open(ctx, m.opt_str("signer"), options));
  // The new key is Ring2 and bound to target.group even when the target names an app. Only the
  // verification key is printed.
  const packet::KeyTexts pair = packet::generate_signing_verifying_pair();
  // The signing key lives only in the record.
  VUSK_TRY(write_route_auth_config(home, target,
                                   fmt::format("ring2:{}|{}", target.group, pair.signing_key)));
  return write_all(ctx.io.out, fmt::format("Verification-Key: {}\n", pair.verification_key));
}

CliResult<void> auth_show_or_remove(std::span<const std::string> args, RunContext& ctx,
                                    bool remove) {
  VUSK_ASSIGN_OR_RETURN(const Matches m, parse_opts(signer_only(false), args));
  if (m.free().empty()) return write_all(ctx.io.out, auth_usage(remove ? "remove" : "show"));
  VUSK_ASSIGN_OR_RETURN(const RouteAuthTarget target, parse_route_auth_target(m.free()[0]));
  // Both branches use route_auth_urc, so they address the same record that write_route_auth_config
  // stores.
  if (remove) return remove_record(ctx, m.opt_str("signer"), route_auth_urc(target));
  return show_record(ctx, m.opt_str("signer"), route_auth_urc(target), true);
}

}  // namespace

CliResult<void> cmd_route_local_auth(std::span<const std::string> args,
                                     const GlobalOptions& options, RunContext& ctx) {
  // An empty argument list, -h or --help prints the auth overview instead of failing.
  if (args.empty() || args[0] == "-h" || args[0] == "--help") {
    return write_all(ctx.io.out, kAuthHelp);
  }
  const std::string& word = args[0];
  const auto rest = args.subspan(1);
  if (word == "set") return auth_set(rest, options, ctx);
  if (word == "init") return auth_init(rest, options, ctx);
  if (word == "show") return auth_show_or_remove(rest, ctx, false);
  if (word == "remove") return auth_show_or_remove(rest, ctx, true);
  return plain_fail(fmt::format("unknown route local auth subcommand: {}", word));
}

CliResult<void> cmd_route_local(std::span<const std::string> args, const GlobalOptions& options,
                                RunContext& ctx) {
  // Dispatches on the first word and hands each subcommand the remaining arguments.
  if (args.empty()) return plain_fail("route local requires a subcommand");
  const std::string& word = args[0];
  const auto rest = args.subspan(1);
  if (word == "app") return route_local_app(rest, options, ctx);
  if (word == "group") return route_local_group(rest, options, ctx);
  if (word == "auth") return cmd_route_local_auth(rest, options, ctx);
  return plain_fail(fmt::format("unknown route local subcommand: {}", word));
}

CliResult<void> cmd_route_join(std::span<const std::string> args, const GlobalOptions& options,
                               RunContext& ctx) {
  OptionSet set;
  set.optopt("", "signer", "Override signer for home repo", "SIGNER");
  set.optflag("h", "help", "Show help");
  VUSK_ASSIGN_OR_RETURN(const Matches m, parse_opts(set, args));
  if (m.opt_present("help") || m.free().size() < 2) return write_all(ctx.io.out, kJoinHelp);
  VUSK_ASSIGN_OR_RETURN(const RouteCoordinate at, parse_route_coordinate(m.free()[0]));
  const std::string& address = m.free()[1];
  // The remote's repository key is fetched as anyone before the home repository is opened, so an
  // unreachable remote leaves the home repository untouched.
  VUSK_ASSIGN_OR_RETURN(const std::string key, remote_key(address));
  VUSK_ASSIGN_OR_RETURN(HomeWriter home, HomeWriter::open(ctx, m.opt_str("signer"), options));
  // Runs before the app record is written, so the group's route auth record already exists, or is
  // created, when the upstream route is added. Its verification key is printed alongside the
  // route.
  VUSK_ASSIGN_OR_RETURN(const std::string route_key, ensure_route_key(home, at.group));
  VUSK_TRY(write_route_config(home, at, address, key));
  return write_all(ctx.io.out, fmt::format("Route: {}\nRoute-Auth-Verification-Key: {}\n", address,
                                           route_key));
}

}  // namespace vusk::cli
