// The reading commands get, data and list.

#include <fmt/format.h>

#include "vusk/cli/chunk_content.hpp"
#include "vusk/cli/chunk_table.hpp"
#include "vusk/cli/client_errors.hpp"
#include "vusk/cli/commands.hpp"
#include "vusk/cli/context.hpp"
#include "vusk/cli/dispatch.hpp"
#include "vusk/cli/resolve.hpp"
#include "vusk/cli/stateless.hpp"
#include "vusk/client/auth.hpp"
#include "vusk/client/calls.hpp"
#include "vusk/client/reply.hpp"
#include "vusk/common/utf8.hpp"
#include "vusk/packet/read.hpp"
#include "vusk/segment/chunk_loader.hpp"
#include "vusk/segment/chunk_manifest.hpp"

namespace vusk::cli {
namespace {

using client::kGetWord;
using client::kListWord;

// --stateless is offered by get and list only; data offers --raw instead.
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

// The help texts are written by hand, so they must be kept in step with the option sets above.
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

// Write then flush, flushing only if the write succeeded; either failure becomes an Io error. With
// empty bytes this only flushes, as cmd_data uses it.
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
    // An empty optional means help was written; callers return success and do nothing more.
    return std::optional<Matches>();
  }
  // Only the first free argument is used; any others are ignored.
  if (m.free().empty()) return plain_fail("missing target argument");
  return std::optional<Matches>(std::move(m));
}

// Returns null unless the endpoint is a network target with the UDP scheme.
const client::ViaSpec::Network* udp_endpoint(const Endpoint& endpoint) {
  const auto* net = std::get_if<client::ViaSpec::Network>(&endpoint.target.value);
  return net && net->scheme == client::ViaScheme::Udp ? net : nullptr;
}

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

// For {"B.x", "B.y"} this gives "NEED ////B.x\nNEED ////B.y", one line per hash with no final LF.
std::string need_items(const std::vector<std::string>& hashes) {
  std::string out;
  for (const auto& hash : hashes) {
    if (!out.empty()) out += '\n';
    out += "NEED ////" + hash;
  }
  return out;
}

// Fetches, in rounds on one connection, every chunk the table still wants
// (a nested manifest's chunks become wanted once it arrives).
CliResult<void> fetch_rounds(client::Client& client, ChunkTable& table, std::string_view context) {
  // At most kMaxManifestDepth + 1 rounds run, each able to uncover one more level of nested
  // manifests. If the loop runs out, it still returns success, and the caller's missing() check
  // reports what is left.
  for (std::size_t round = 0; round <= segment::kMaxManifestDepth; ++round) {
    const std::vector<std::string> wanted = table.wanted();
    if (wanted.empty()) return {};
    // The count before the round tells, at its end, whether anything new arrived.
    const std::size_t held = table.size();
    // EXCHANGE serves Blobs only; a sub-manifest (a Plex) comes whole by GET.
    std::vector<std::string> blobs;
    for (const auto& hash : wanted) {
      // Hashes starting "B." are gathered for one EXCHANGE; every other wanted hash is fetched by
      // its own GET.
      if (hash.starts_with("B.")) {
        blobs.push_back(hash);
        continue;
      }
      auto packet = client::get(client, "////" + hash);
      if (!packet) {
        // A Response error leaves that chunk missing for a later check; any other client error
        // ends the whole fetch.
        if (packet.error().kind() == client::VuskError::Kind::Response) continue;  // stays missing
        return cli_fail(from_client(packet.error()));
      }
      VUSK_TRY(table.take(std::string(packet->bytes()), context));
    }
    if (!blobs.empty()) {
      // Each packet is filed, where the exchange kept it, as it is
      // framed; the exchange's own failure comes before a filing one, as if
      // all had been filed afterwards.
      std::optional<CliError> refused;
      // The callback returns nothing, so the first filing error is kept and every later packet is
      // ignored; this stops one bad packet from being masked by later ones.
      const auto take = [&](client::HeldBytes bytes) {
        if (refused) return;
        if (auto filed = table.take_validated(std::move(bytes), context); !filed) {
          refused = filed.error();
        }
      };
      // An exchange failure is returned here, before any kept filing error is looked at.
      VUSK_TRY(lift_client(client::exchange_each_owned(client, need_items(blobs), nullptr, take)));
      if (refused) return cli_fail(std::move(*refused));
    }
    // A round that adds nothing ends the loop, since further rounds would ask for the same things
    // again.
    if (table.size() == held) return {};  // nothing new: the rest is not there
  }
  return {};
}

// Fetches chunks from the connected repository first, then asks a route's upstream for whatever is
// still missing. The route is looked up only when something is missing, and the chunks already
// held in the table are kept across both passes.
CliResult<void> batch_fetch_chunks(RunContext& run, client::Client& client, ChunkTable& table,
                                   std::string_view target) {
  VUSK_TRY(fetch_rounds(client, table, "failed to parse received chunk packet"));
  std::vector<std::string> missing = table.missing();
  if (missing.empty()) return {};
  VUSK_ASSIGN_OR_RETURN(const RouteSources sources, route_sources(run)());
  VUSK_ASSIGN_OR_RETURN(const auto route, lookup_route_upstream(target, sources));
  if (!route) {
    return plain_fail(fmt::format("missing {} chunk blob(s) not found on repo (no route available): {}",
                                  missing.size(), join(missing)));
  }
  // The upstream is connected as the anyone signer, which is enough for reading.
  auto connected = client::connect(upstream_target(route->upstream), client::Signer::anyone());
  if (!connected) {
    return cli_fail(from_client(connected.error())
                        .add_context(fmt::format("failed to connect to route {}", route->upstream)));
  }
  VUSK_ASSIGN_OR_RETURN(const client::Greeting greeting, lift_client(connected->hello()));
  // A route that names a verification key must match the key the upstream greets with; a route
  // without one accepts any key.
  if (route->verification_key && *route->verification_key != greeting.repo_verifying_key) {
    return plain_fail(fmt::format("route upstream {} greeted with key {}, but the route names {}",
                                  route->upstream, greeting.repo_verifying_key,
                                  *route->verification_key));
  }
  VUSK_TRY(fetch_rounds(*connected, table, "failed to parse received chunk packet from route"));
  missing = table.missing();
  if (!missing.empty()) {
    // Anything still missing after both sources fails the command and lists the hashes.
    return plain_fail(fmt::format("missing {} chunk blob(s) not found on repo or route: {}",
                                  missing.size(), join(missing)));
  }
  return {};
}

}  // namespace

// Resolves the target and opens a stateless TCP client to its network host and port. It returns
// the client together with the resolved target string that later requests use. Non-network
// endpoints are refused, and so is UDP.
CliResult<std::pair<client::StatelessClient, std::string>> stateless_connect(
    RunContext& run, std::string_view target, const std::optional<std::string>& via) {
  VUSK_ASSIGN_OR_RETURN(ResolvedEndpoint resolved,
                        resolve_endpoint_with_via(target, via, run.config.target, route_sources(run)));
  const auto* net = std::get_if<client::ViaSpec::Network>(&resolved.endpoint.target.value);
  if (net == nullptr) return plain_fail("stateless mode only supports network endpoints");
  // UDP is refused here because cmd_get and cmd_headers handle UDP themselves before they would
  // reach this.
  if (net->scheme == client::ViaScheme::Udp) {
    return plain_fail(fmt::format("stateless UDP is handled directly: {}:{}", net->host, net->port));
  }
  // The host and port, whatever the scheme of the home target.
  VUSK_ASSIGN_OR_RETURN(client::StatelessClient stateless,
                        lift_client(client::StatelessClient::connect_tcp(net->host, net->port)));
  return std::pair<client::StatelessClient, std::string>(std::move(stateless),
                                                         std::move(resolved.target));
}

// There are three paths: one UDP datagram, a stateless TCP client under --stateless, or a session
// built by CmdContext. UDP is tested first, so --stateless makes no difference for a UDP endpoint.
CliResult<void> cmd_get(std::span<const std::string> args, const GlobalOptions& options,
                        RunContext& ctx) {
  VUSK_ASSIGN_OR_RETURN(auto m, start(get_options(), args, kGetHelp, ctx));
  if (!m) return {};
  const std::string& target = m->free().front();
  VUSK_ASSIGN_OR_RETURN(ResolvedEndpoint resolved,
                        resolve_endpoint_with_via(target, options.via, ctx.config.target,
                                                  route_sources(ctx)));
  if (const auto* udp = udp_endpoint(resolved.endpoint)) {
    VUSK_ASSIGN_OR_RETURN(
        const std::string request,
        lift_client(client::auth::build_stateless_request(
            kGetWord, resolved.target, fmt::format("udp+{}:{}", udp->host, udp->port))));
    VUSK_ASSIGN_OR_RETURN(std::string reply, udp_exchange(request, udp->host, udp->port));
    // One datagram, one packet; an error reply is the error it carries.
    auto packet = packet::read_packet_view(reply);
    if (!packet) return cli_fail(CliError::packet(packet.error().message()));
    // Only a Null packet is checked for an error reply; one that classify_reply_data does not flag
    // is written out like any other packet.
    if (packet->packet_type() == packet::PacketType::Null) {
      if (auto error = client::classify_reply_data(packet->data())) {
        return cli_fail(error->fatal ? CliError::fatal(error->code, error->message)
                                     : CliError::response(error->code, error->message));
      }
    }
    // The whole datagram is written unchanged, as full packet bytes.
    return write_all(ctx.io.out, reply);
  }
  if (m->opt_present("stateless")) {
    VUSK_ASSIGN_OR_RETURN(auto made, stateless_connect(ctx, target, options.via));
    VUSK_ASSIGN_OR_RETURN(const packet::Packet packet, lift_client(made.first.get(made.second)));
    return write_all(ctx.io.out, packet.bytes());
  }
  const Endpoint& endpoint = resolved.endpoint;
  // The group parsed from the target string is passed alongside the one that resolution produced.
  const auto group = extract_group_from_urc(resolved.target);
  VUSK_ASSIGN_OR_RETURN(CmdContext context,
                        CmdContext::for_endpoint_with_group(ctx, endpoint, resolved.group,
                                                            resolved.app, m->opt_str("signer"),
                                                            options, group));
  VUSK_ASSIGN_OR_RETURN(const packet::Packet packet, context.send_for_packet(kGetWord, resolved.target));
  return write_all(ctx.io.out, packet.bytes());
}

CliResult<void> cmd_data(std::span<const std::string> args, const GlobalOptions& options,
                         RunContext& ctx) {
  VUSK_ASSIGN_OR_RETURN(auto m, start(data_options(), args, kDataHelp, ctx));
  if (!m) return {};
  VUSK_ASSIGN_OR_RETURN(auto made, CmdContext::for_hosturc_with_debug(
                                       ctx, m->free().front(), m->opt_str("signer"), options));
  CmdContext& context = made.first;
  VUSK_ASSIGN_OR_RETURN(const packet::Packet packet, context.send_for_packet(kGetWord, made.second));
  // If --raw is given, or the packet is not a chunk manifest, its data is written directly with no
  // chunks fetched.
  if (m->opt_present("raw") || !is_chunk_manifest(packet)) {
    // --raw: the data part after the header block; else the innermost data.
    return write_all(ctx.io.out, packet.data());
  }
  auto manifest = segment::parse_chunk_manifest(packet);
  if (!manifest) {
    return cli_fail(CliError::from(manifest.error()).add_context("failed to parse chunk manifest"));
  }
  // Every chunk is held and checked before any of the content is
  // written, so a failing command writes nothing.
  ChunkTable table(*manifest);
  // Fetching and checking every chunk can fail before write_content is reached, which keeps output
  // empty on failure.
  VUSK_TRY(batch_fetch_chunks(ctx, context.client(), table, made.second));
  VUSK_TRY(write_content(*manifest, table, ctx.io.out));
  // The empty write only flushes what write_content produced.
  return write_all(ctx.io.out, {});
}

CliResult<void> cmd_list(std::span<const std::string> args, const GlobalOptions& options,
                         RunContext& ctx) {
  VUSK_ASSIGN_OR_RETURN(auto m, start(list_options(), args, kListHelp, ctx));
  if (!m) return {};
  std::string text;
  if (m->opt_present("stateless")) {
    VUSK_ASSIGN_OR_RETURN(auto made, stateless_connect(ctx, m->free().front(), options.via));
    VUSK_ASSIGN_OR_RETURN(const client::Lines lines, lift_client(made.first.list(made.second)));
    text = lines.text();
  } else {
    VUSK_ASSIGN_OR_RETURN(auto made, CmdContext::for_hosturc_with_debug(
                                         ctx, m->free().front(), m->opt_str("signer"), options));
    VUSK_ASSIGN_OR_RETURN(text, made.first.send_str(kListWord, made.second));
  }
  // Either path ends as reply text, which is split into lines here; with --json the lines become a
  // JSON array, and otherwise each is printed on its own line.
  const std::vector<std::string> lines = listing_lines(text);
  if (m->opt_present("json")) return write_all(ctx.io.out, listing_json(lines));
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return write_all(ctx.io.out, out);
}

}  // namespace vusk::cli
