// vusk headers: the headers of a stored packet, through a session, a
// stateless TCP client, or one UDP datagram (whose reply is printed raw).

#include <fmt/format.h>

#include "vusk/cli/client_errors.hpp"
#include "vusk/cli/commands.hpp"
#include "vusk/cli/context.hpp"
#include "vusk/cli/dispatch.hpp"
#include "vusk/cli/resolve.hpp"
#include "vusk/cli/stateless.hpp"
#include "vusk/client/auth.hpp"
#include "vusk/client/calls.hpp"
#include "vusk/client/reply.hpp"
#include "vusk/packet/read.hpp"

namespace vusk::cli {
namespace {

constexpr std::string_view kHeadersHelp =
    "Fetch packet headers only\n\nUsage: vusk headers [OPTIONS] <target>\n\nOptions:\n"
    "  --stateless      Skip HELLO (anyone, read-only)\n"
    "  --signer <s>     Override signer\n";

// Flushes only after a successful write; either failure is reported as an Io error.
CliResult<void> write_all(ByteWriter& out, std::string_view bytes) {
  auto written = out.write(bytes);
  if (written) written = out.flush();
  if (!written) return cli_fail(CliError::from(written.error(), CliErrorKind::Io));
  return {};
}

}  // namespace

CliResult<void> cmd_headers(std::span<const std::string> args, const GlobalOptions& options,
                            RunContext& ctx) {
  OptionSet set;
  set.optopt("", "signer", "Override signer", "SIGNER");
  set.optflag("", "stateless", "Skip HELLO (anyone, read-only)");
  set.optflag("h", "help", "Show help");
  // The options are built here rather than in a helper; --stateless and --signer match the help
  // text below.
  VUSK_ASSIGN_OR_RETURN(const Matches m, parse_opts(set, args));
  // Help is written even when no target is given.
  if (m.opt_present("help")) return write_all(ctx.io.out, kHeadersHelp);
  // Only the first free argument is used.
  if (m.free().empty()) return plain_fail("missing target argument");
  const std::string& target = m.free().front();
  VUSK_ASSIGN_OR_RETURN(ResolvedEndpoint resolved,
                        resolve_endpoint_with_via(target, options.via, ctx.config.target,
                                                  route_sources(ctx)));
  const auto* net = std::get_if<client::ViaSpec::Network>(&resolved.endpoint.target.value);
  // This test comes before the --stateless check, so a UDP target never reaches stateless_connect,
  // which refuses UDP.
  if (net != nullptr && net->scheme == client::ViaScheme::Udp) {
    // UDP has no session: always stateless, whatever --stateless says.
    VUSK_ASSIGN_OR_RETURN(const std::string request,
                          lift_client(client::auth::build_stateless_request(
                              client::kHeadersWord, resolved.target,
                              fmt::format("udp+{}:{}", net->host, net->port))));
    VUSK_ASSIGN_OR_RETURN(const std::string reply, udp_exchange(request, net->host, net->port));
    // The datagram is one packet; an error reply is the error it carries.
    auto packet = packet::read_packet_view(reply);
    // A reply that does not parse as a packet fails as a packet error.
    if (!packet) return cli_fail(CliError::packet(packet.error().message()));
    // Only a Null packet can carry an error reply; any other packet type goes straight to output.
    if (packet->packet_type() == packet::PacketType::Null) {
      if (auto error = client::classify_reply_data(packet->data())) {
        return cli_fail(error->fatal ? CliError::fatal(error->code, error->message)
                                     : CliError::response(error->code, error->message));
      }
    }
    // The raw datagram is written, not a text rendering of its headers.
    return write_all(ctx.io.out, reply);
  }
  if (m.opt_present("stateless")) {
    // The stateless client's headers call returns text, which is printed as it is.
    VUSK_ASSIGN_OR_RETURN(auto made, stateless_connect(ctx, target, options.via));
    VUSK_ASSIGN_OR_RETURN(const std::string text, lift_client(made.first.headers(made.second)));
    return write_all(ctx.io.out, text);
  }
  // The session path parses the group out of the target string and hands it to the CmdContext
  // along with the resolved one.
  const auto group = extract_group_from_urc(resolved.target);
  VUSK_ASSIGN_OR_RETURN(CmdContext context,
                        CmdContext::for_endpoint_with_group(ctx, resolved.endpoint, resolved.group,
                                                            resolved.app, m.opt_str("signer"),
                                                            options, group));
  VUSK_ASSIGN_OR_RETURN(const std::string text,
                        context.send_str(client::kHeadersWord, resolved.target));
  return write_all(ctx.io.out, text);
}

}  // namespace vusk::cli
