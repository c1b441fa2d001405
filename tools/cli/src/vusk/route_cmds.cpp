// vusk route: publishing and listing public route records, resolving a
// coordinate, and the hand-over of the local families and join.
//
// A public record is sealed here with the key the user gives and stored
// as a Seal: the signing key never leaves this process.

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "vusk/cli/client_errors.hpp"
#include "vusk/cli/commands.hpp"
#include "vusk/cli/context.hpp"
#include "vusk/cli/dispatch.hpp"
#include "vusk/cli/reply_text.hpp"
#include "vusk/cli/resolve.hpp"
#include "vusk/cli/route_cmds.hpp"
#include "vusk/cli/route_coords.hpp"
#include "vusk/cli/stateless.hpp"
#include "vusk/client/auth.hpp"
#include "vusk/client/calls.hpp"
#include "vusk/client/lines.hpp"
#include "vusk/client/route_records.hpp"
#include "vusk/common/utf8.hpp"
#include "vusk/common/white_space.hpp"
#include "vusk/packet/build.hpp"
#include "vusk/packet/keys.hpp"
#include "vusk/packet/read.hpp"
#include "vusk/packet/tai.hpp"
#include "vusk/vsb3/typed_text.hpp"

namespace vusk::cli {
namespace {

// Top-level help. It is printed for no arguments, "-h" or "--help".
constexpr std::string_view kRouteHelp =
    "Manage route records and resolution\n\n"
    "Usage: vusk route <subcommand>\n\n"
    "Subcommands:\n"
    "  group <subcommand>          Public group route records\n"
    "  app <subcommand>            Public app route records\n"
    "  local <subcommand>          Local route records\n"
    "  auth <subcommand>           Alias for route local auth\n"
    "  resolve <coordinate>        Resolve route endpoint\n"
    "  join <coord> <addr>         Bootstrap local route app/auth from remote\n";
constexpr std::string_view kGroupPutHelp =
    "Publish group route record for one child delegation hop\n\n"
    "Usage: vusk route group put [OPTIONS] //<group>\n\n"
    "Options:\n"
    "  --upstream <via>          Group ingress endpoint\n"
    "  --route-authority-key <vkey>  Authorized route authority key\n"
    "  --upstream-vkey <vkey>    Upstream repo verification key\n"
    "  --home-app <app>          Group landing app name\n"
    "  --signing-key <skey>      Root signing key\n"
    "  --signing-key-file <f>    Read root signing key from file\n"
    "  --signer <s>              Override request signer\n";
constexpr std::string_view kAppPutHelp =
    "Publish app route record\n\n"
    "Usage: vusk route app put [OPTIONS] //<group>/<app>\n\n"
    "For group u: publishes //u/route/app/<app> (signed by root key)\n"
    "For others:  publishes //<group>/route/app/<app> (signed by route authority key)\n\n"
    "Options:\n"
    "  --upstream <via>             App-specific ingress override\n"
    "  --upstream-vkey <vkey>       Upstream repo verification key\n"
    "  --content-authority <vkey>   Content-Authority pin\n"
    "  --signing-key <skey>         Network signing key\n"
    "  --signing-key-file <f>       Read route signing key from file\n"
    "  --signer <s>                 Override request signer\n";
constexpr std::string_view kAppListHelp =
    "List app route records\n\n"
    "Usage: vusk route app list <group>\n\n"
    "For group u: lists //u/route/app/\n"
    "For others:  resolves the recursive group chain, then lists //<group>/route/app/\n";
constexpr std::string_view kGroupListHelp =
    "List group route records under //u/route/group/\n\n"
    "Usage: vusk route group list\n"
    "Uses --via override when provided, otherwise _VUSK_ROUTE_ROOT_SERVER/default.\n";
constexpr std::string_view kResolveUsage =
    "Usage: vusk route resolve [--canonical|--effective] //<group>/<app>\n";

// Flushes only after a successful write. Either failure becomes an Io-kind CLI error.
CliResult<void> write_all(ByteWriter& out, std::string_view bytes) {
  auto written = out.write(bytes);
  if (written) written = out.flush();
  if (!written) return cli_fail(CliError::from(written.error(), CliErrorKind::Io));
  return {};
}

// The lambda captures ctx by reference, so the returned function must not outlive ctx.
client::EnvFn env_of(RunContext& ctx) {
  return [&ctx](std::string_view name) { return ctx.env(name); };
}

// Turns a via string into an endpoint spec. Parse errors become plain CLI failures carrying the
// parser's message.
CliResult<client::ViaSpec> parse_target(std::string_view text) {
  auto spec = client::parse_via(text);
  if (!spec) return plain_fail(spec.error().to_string());
  return std::move(spec).value();
}

// Reads the route root configuration from the environment through env_of. Failures include the
// full error chain.
CliResult<client::RouteRootConfig> load_root(RunContext& ctx) {
  auto root = client::RouteRootConfig::load(env_of(ctx));
  if (!root) return plain_fail(fmt::format("route root config error: {}", root.error().full()));
  return std::move(root).value();
}

// The --via target, else the route root server.
CliResult<client::ViaSpec> via_or_root(RunContext& ctx, const GlobalOptions& options) {
  // When --via is given, the root configuration is never loaded, so configuration errors cannot
  // affect this path.
  if (options.via) return parse_target(*options.via);
  VUSK_ASSIGN_OR_RETURN(const client::RouteRootConfig root, load_root(ctx));
  return root.server;
}

// Listings are stateless TCP: a UDP target is asked at the same host and
// port over TCP.
client::ViaSpec udp_as_tcp(client::ViaSpec spec) {
  // Only a Network endpoint with the Udp scheme is changed. Unix and Other endpoints pass through
  // unchanged.
  if (auto* net = std::get_if<client::ViaSpec::Network>(&spec.value)) {
    if (net->scheme == client::ViaScheme::Udp) net->scheme = client::ViaScheme::Tcp;
  }
  return spec;
}

CliResult<std::vector<std::string>> list_route_children(const client::ViaSpec& endpoint,
                                                        std::string_view address) {
  // Listing connects by host and port over stateless TCP, so Unix and Other endpoints are rejected
  // first.
  if (std::holds_alternative<client::ViaSpec::Unix>(endpoint.value)) {
    return plain_fail("route list requires a route endpoint over network transport");
  }
  if (const auto* other = std::get_if<client::ViaSpec::Other>(&endpoint.value)) {
    return plain_fail(fmt::format("unsupported endpoint scheme: {}", other->scheme));
  }
  const auto& net = std::get<client::ViaSpec::Network>(endpoint.value);
  auto stateless = client::StatelessClient::connect_tcp(net.host, net.port);
  if (!stateless) {
    return cli_fail(from_client(stateless.error())
                        .add_context(fmt::format("failed to connect to {}:{}", net.host, net.port)));
  }
  // Each listed line has one trailing carriage return removed, and empty lines are dropped.
  VUSK_ASSIGN_OR_RETURN(const client::Lines lines, lift_client(stateless->list(address)));
  std::vector<std::string> out;
  for (std::string_view line : lines) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.empty()) out.emplace_back(line);
  }
  return out;
}

// A listed child's name, or nothing for an entry not to print.
std::optional<std::string> child_name(std::string_view entry) {
  while (entry.ends_with('/')) entry.remove_suffix(1);
  if (entry.empty() || entry == "|") return std::nullopt;
  return std::string(entry);
}

// --- publishing ----------------------------------------------------------------

CliResult<std::string> load_signing_key(const Matches& m) {
  // Exactly one of --signing-key and --signing-key-file must be given. A key passed directly must
  // first pass refuse_key_name.
  const auto key = m.opt_str("signing-key");
  const auto file = m.opt_str("signing-key-file");
  if (key && file) return plain_fail("use either --signing-key or --signing-key-file");
  if (!key && !file) return plain_fail("signing key is required (--signing-key or --signing-key-file)");
  if (key) {
    VUSK_TRY(refuse_key_name("--signing-key", *key));
    return *key;
  }
  // The whole file is read, then surrounding white space is trimmed. A key file ending in a
  // newline therefore yields just the key. A failed open or read is reported with errno's text.
  std::ifstream in(*file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  if (!in || in.bad()) {
    return cli_fail(CliError::io(std::strerror(errno))
                        .add_context(fmt::format("failed to read signing key file {}", *file)));
  }
  return std::string(trim_white_space(text.str()));
}

// The group the record is sealed under, its location under the route app, and the headers it
// carries in order.
struct Record {
  std::string group;
  std::string location;
  std::vector<std::pair<std::string, std::string>> headers;
};

// Seals the record (App route, TAI now, empty data), stores it at the
// endpoint chosen for //repo/admin/ and prints the reply's lines.
CliResult<void> publish(const Record& record, const Matches& m, const GlobalOptions& options,
                        RunContext& ctx) {
  // The key is checked by local_signing_key before sealing. Sealing happens locally, and only the
  // sealed packet is sent.
  VUSK_ASSIGN_OR_RETURN(const std::string key, load_signing_key(m));
  VUSK_TRY(local_signing_key(key));
  std::vector<packet::HeaderPair> headers;
  for (const auto& [name, value] : record.headers) headers.push_back({name, value});
  const packet::Tai tai = packet::Tai::now();
  auto sealed = packet::create_seal(key, record.group, "route", record.location, tai.text(), headers, "");
  if (!sealed) return cli_fail(CliError::from(sealed.error()).add_context("failed to seal packet"));
  // The store goes to the endpoint chosen for "//repo/admin/", using the optional --signer
  // override and the global options. made.first is the command context used to send.
  VUSK_ASSIGN_OR_RETURN(auto made, CmdContext::for_hosturc_with_debug(ctx, "//repo/admin/",
                                                                      m.opt_str("signer"), options));
  VUSK_ASSIGN_OR_RETURN(const std::string reply, made.first.send_str(client::kStoreWord, *sealed));
  return write_all(ctx.io.out, reply_lines(reply));
}

CliResult<void> group_put(std::span<const std::string> args, const GlobalOptions& options,
                          RunContext& ctx) {
  OptionSet set;
  set.optopt("", "upstream", "Group route endpoint (via string)", "VIA");
  set.optopt("", "route-authority-key", "Authorized route authority key", "VKEY");
  set.optopt("", "upstream-vkey", "Upstream repo verification key", "VKEY");
  set.optopt("", "home-app", "Group landing app name", "APP");
  set.optopt("", "signing-key", "Root signing key (&.<...>.H3)", "SKEY");
  set.optopt("", "signing-key-file", "Path to root signing key file", "FILE");
  set.optopt("", "signer", "Override request signer", "SIGNER");
  set.optflag("h", "help", "Show help");
  VUSK_ASSIGN_OR_RETURN(const Matches m, parse_opts(set, args));
  if (m.opt_present("help") || m.free().empty()) return write_all(ctx.io.out, kGroupPutHelp);
  // Both --upstream and --route-authority-key are required. The other two headers are added only
  // when given.
  VUSK_ASSIGN_OR_RETURN(const std::string group, parse_route_group_coordinate(m.free()[0]));
  const auto upstream = m.opt_str("upstream");
  if (!upstream) return plain_fail("--upstream is required");
  const auto authority = m.opt_str("route-authority-key");
  if (!authority) return plain_fail("--route-authority-key is required");
  // a.b.c is delegated by b.c as a; a top-level group by u.
  const auto dot = group.find('.');
  Record record;
  record.group = dot == std::string::npos ? "u" : group.substr(dot + 1);
  record.location = "group/" + group.substr(0, dot);
  record.headers = {{"Upstream", *upstream}, {"Route-Authority-Key", *authority}};
  if (auto vkey = m.opt_str("upstream-vkey")) record.headers.emplace_back("Upstream-Verification-Key", *vkey);
  if (auto app = m.opt_str("home-app")) record.headers.emplace_back("Home-App", *app);
  return publish(record, m, options, ctx);
}

CliResult<void> app_put(std::span<const std::string> args, const GlobalOptions& options,
                        RunContext& ctx) {
  OptionSet set;
  set.optopt("", "upstream", "App-specific ingress override (via string)", "VIA");
  set.optopt("", "upstream-vkey", "Upstream repo verification key", "VKEY");
  set.optopt("", "content-authority", "Content-Authority pin (vkey)", "VKEY");
  set.optopt("", "signing-key", "Network signing key (&.<...>.H3)", "SKEY");
  set.optopt("", "signing-key-file", "Path to route signing key file", "FILE");
  set.optopt("", "signer", "Override request signer", "SIGNER");
  set.optflag("h", "help", "Show help");
  VUSK_ASSIGN_OR_RETURN(const Matches m, parse_opts(set, args));
  if (m.opt_present("help") || m.free().empty()) return write_all(ctx.io.out, kAppPutHelp);
  VUSK_ASSIGN_OR_RETURN(const RouteCoordinate at, parse_route_app_coordinate(m.free()[0]));
  // The record is stored under the coordinate's own group at "app/<app>". Every header is
  // optional, so the record may carry none.
  Record record{at.group, "app/" + at.app, {}};
  if (auto v = m.opt_str("upstream")) record.headers.emplace_back("Upstream", *v);
  if (auto v = m.opt_str("upstream-vkey")) record.headers.emplace_back("Upstream-Verification-Key", *v);
  if (auto v = m.opt_str("content-authority")) record.headers.emplace_back("Content-Authority", *v);
  return publish(record, m, options, ctx);
}

// --- listing -------------------------------------------------------------------

OptionSet help_only() {
  // An option set with only -h/--help, for the listing commands that take no other options.
  OptionSet set;
  set.optflag("h", "help", "Show help");
  return set;
}

CliResult<void> group_list(std::span<const std::string> args, const GlobalOptions& options,
                           RunContext& ctx) {
  // Lists "//u/route/group/" at --via or the root server and prints each child as "//name".
  VUSK_ASSIGN_OR_RETURN(const Matches m, parse_opts(help_only(), args));
  if (m.opt_present("help")) return write_all(ctx.io.out, kGroupListHelp);
  VUSK_ASSIGN_OR_RETURN(const client::ViaSpec endpoint, via_or_root(ctx, options));
  VUSK_ASSIGN_OR_RETURN(const auto entries,
                        list_route_children(udp_as_tcp(endpoint), "//u/route/group/"));
  std::string out;
  for (const auto& entry : entries) {
    if (auto name = child_name(entry)) out += fmt::format("//{}\n", *name);
  }
  return write_all(ctx.io.out, out);
}

// One public group record of the walk, fetched as anyone.
CliResult<packet::Packet> fetch_group_record(const client::ViaSpec& endpoint,
                                             const std::string& address) {
  // A UDP endpoint gets a single stateless Get request that names the target, and its reply is
  // parsed as one packet. Every other endpoint is connected to as anyone, and a normal get fetches
  // the record.
  const auto* net = std::get_if<client::ViaSpec::Network>(&endpoint.value);
  if (net != nullptr && net->scheme == client::ViaScheme::Udp) {
    VUSK_ASSIGN_OR_RETURN(const std::string request,
                          lift_client(client::auth::build_stateless_request(
                              client::kGetWord, address, client::to_string(endpoint))));
    VUSK_ASSIGN_OR_RETURN(std::string reply, udp_exchange(request, net->host, net->port));
    auto packet = packet::read_packet(std::move(reply));
    if (!packet) {
      return cli_fail(CliError::from(packet.error()).add_context("failed to parse UDP GET response packet"));
    }
    return std::move(packet).value();
  }
  auto connected = client::connect(endpoint, client::Signer::anyone());
  if (!connected) {
    return plain_fail(
        fmt::format("failed to connect to route target: {}", from_client(connected.error()).full()));
  }
  auto record = client::get(*connected, address);
  if (!record) {
    return plain_fail(
        fmt::format("failed to fetch group record: {}", from_client(record.error()).full()));
  }
  return std::move(record).value();
}

CliResult<void> app_list(std::span<const std::string> args, const GlobalOptions& options,
                         RunContext& ctx) {
  VUSK_ASSIGN_OR_RETURN(const Matches m, parse_opts(help_only(), args));
  if (m.opt_present("help") || m.free().empty()) return write_all(ctx.io.out, kAppListHelp);
  // Normalises "//team.x/" and "team.x" to the same group name, "team.x".
  std::string_view text = m.free()[0];
  if (text.starts_with("//")) text.remove_prefix(2);
  while (text.ends_with('/')) text.remove_suffix(1);
  const std::string group(text);

  // A placeholder. Every branch below assigns the real endpoint before it is used.
  client::ViaSpec endpoint{client::ViaSpec::Network{}};
  if (group == "u") {
    VUSK_ASSIGN_OR_RETURN(endpoint, via_or_root(ctx, options));
  } else {
    // The root configuration is loaded even when --via is given, because its verification key
    // anchors the walk. --via only replaces the endpoint where the walk starts.
    VUSK_ASSIGN_OR_RETURN(const client::RouteRootConfig root, load_root(ctx));
    endpoint = root.server;
    if (options.via) {
      VUSK_ASSIGN_OR_RETURN(endpoint, parse_target(*options.via));
    }
    std::string authority = root.verification_key;
    std::string parent = "u";
    auto labels = client::split_group_labels(group);
    if (!labels) {
      return plain_fail(fmt::format("invalid group '{}': {}", group, labels.error().full()));
    }
    // Unlike the route lookup, the walk reports the hop that fails.
    for (const auto& label : *labels) {
      // Each hop fetches "//<parent>/route/group/<label>" from the current endpoint and checks it
      // against the current authority and parent. The next hop then uses that record's upstream,
      // route authority key and group.
      VUSK_ASSIGN_OR_RETURN(const packet::Packet packet,
                            fetch_group_record(endpoint, fmt::format("//{}/route/group/{}", parent, label)));
      auto record = client::parse_group_record(packet, authority, parent, label);
      if (!record) return plain_fail(fmt::format("invalid group record: {}", record.error().full()));
      endpoint = record->upstream;
      authority = record->route_authority_key;
      parent = record->group;
    }
  }
  // The listing goes to the endpoint reached at the end of the walk, or to the starting endpoint
  // for u. Each child is printed as "//group/name".
  VUSK_ASSIGN_OR_RETURN(const auto entries,
                        list_route_children(udp_as_tcp(endpoint), fmt::format("//{}/route/app/", group)));
  std::string out;
  for (const auto& entry : entries) {
    if (auto name = child_name(entry)) out += fmt::format("//{}/{}\n", group, *name);
  }
  return write_all(ctx.io.out, out);
}

// --- resolve -------------------------------------------------------------------

CliResult<void> resolve(std::span<const std::string> args, RunContext& ctx) {
  // --canonical takes precedence if both flags are given. With neither flag, the effective route
  // is resolved.
  OptionSet set;
  set.optflag("", "canonical", "Resolve through canonical public route only");
  set.optflag("", "effective", "Resolve through effective local+public route");
  VUSK_ASSIGN_OR_RETURN(const Matches m, parse_opts(set, args));
  if (m.free().empty()) return write_all(ctx.io.out, kResolveUsage);
  VUSK_ASSIGN_OR_RETURN(const RouteCoordinate at, parse_route_app_coordinate(m.free()[0]));
  if (m.opt_present("canonical")) {
    // Canonical mode uses only the public route records, fetched through fetch_route_record_via.
    // The optional upstream key and content authority are printed only when the record has them.
    const client::RouteFetch fetch = client::fetch_route_record_via;
    auto found = client::lookup_route(at.group, at.app, env_of(ctx), fetch);
    if (!found) return plain_fail(fmt::format("route lookup failed: {}", found.error().full()));
    std::string out = fmt::format("Mode: canonical\nEndpoint: {}\n", client::to_string(found->upstream));
    if (found->upstream_verification_key) {
      out += fmt::format("Upstream-Verification-Key: {}\n", *found->upstream_verification_key);
    }
    if (found->content_authority) out += fmt::format("Content-Authority: {}\n", *found->content_authority);
    return write_all(ctx.io.out, out);
  }
  const std::string coordinate = fmt::format("//{}/{}", at.group, at.app);
  // route_sources(ctx) returns a callable that is invoked at once. A failure while gathering
  // sources ends the command before any lookup.
  VUSK_ASSIGN_OR_RETURN(const RouteSources sources, route_sources(ctx)());
  VUSK_ASSIGN_OR_RETURN(const auto found, lookup_route_upstream(coordinate, sources));
  // A lookup that succeeds but finds nothing still fails with this message.
  if (!found) return plain_fail(fmt::format("no effective route for {}", coordinate));
  return write_all(ctx.io.out, fmt::format("Mode: effective\nEndpoint: {}\n", found->upstream));
}

// The group and app families share one dispatcher. Their put and list handlers have the same
// signature, and the remaining arguments follow the verb.
CliResult<void> family(std::span<const std::string> args, const GlobalOptions& options,
                       RunContext& ctx, std::string_view name,
                       CliResult<void> (*put)(std::span<const std::string>, const GlobalOptions&, RunContext&),
                       CliResult<void> (*list)(std::span<const std::string>, const GlobalOptions&, RunContext&)) {
  if (args.empty()) return plain_fail(fmt::format("route {} requires a subcommand", name));
  if (args[0] == "put") return put(args.subspan(1), options, ctx);
  if (args[0] == "list") return list(args.subspan(1), options, ctx);
  return plain_fail(fmt::format("unknown route {} subcommand: {}", name, args[0]));
}

}  // namespace

CliResult<void> cmd_route(std::span<const std::string> args, const GlobalOptions& options,
                          RunContext& ctx) {
  if (args.empty() || args[0] == "-h" || args[0] == "--help") return write_all(ctx.io.out, kRouteHelp);
  const std::string& word = args[0];
  const auto rest = args.subspan(1);
  // local, auth and join are handed to their own commands with the words after the subcommand.
  // resolve takes no global options.
  if (word == "group") return family(rest, options, ctx, "group", group_put, group_list);
  if (word == "app") return family(rest, options, ctx, "app", app_put, app_list);
  if (word == "local") return cmd_route_local(rest, options, ctx);
  if (word == "auth") return cmd_route_local_auth(rest, options, ctx);
  if (word == "join") return cmd_route_join(rest, options, ctx);
  if (word == "resolve") return resolve(rest, ctx);
  return plain_fail(fmt::format("unknown route subcommand: {}", word));
}

}  // namespace vusk::cli
