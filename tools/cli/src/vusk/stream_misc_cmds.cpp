// The commands that hold one connection and read what a repository
// announces or relays: stream-pub, stream-sub, watch and hello. They
// connect by themselves and handle the dry-run and verbose switches
// themselves: a dry run prints its request and succeeds.

#include <fmt/format.h>

#include "vusk/cli/client_errors.hpp"
#include "vusk/cli/commands.hpp"
#include "vusk/cli/context.hpp"
#include "vusk/cli/dispatch.hpp"
#include "vusk/cli/reply_text.hpp"
#include "vusk/cli/pktmake.hpp"
#include "vusk/cli/resolve.hpp"
#include "vusk/client/stream_session.hpp"
#include "vusk/client/watch_stream.hpp"
#include "vusk/packet/urc.hpp"

namespace vusk::cli {
namespace {

// Size of the stack buffer that the stream-pub and stream-sub copy loops fill on each read; longer
// input just takes more iterations.
constexpr std::size_t kCopyBuffer = 8192;

// The help texts are written as they stand, before any argument check or connection, so asking for
// help never needs a target or a reachable repository.
constexpr std::string_view kStreamPubHelp =
    "Publish live stream from stdin\n\n"
    "Usage: vusk stream-pub [OPTIONS] --key <key> <target-prefix>\n\n"
    "Reads payload bytes from stdin, signs and frames them into stream segments.\n\n"
    "Options:\n"
    "  --signer <s>          Override signer\n"
    "  -k, --key <key>      Signing key (&.xxx.H3) [required]\n"
    "  -H, --header <hdr>   Add custom header 'Name: Value' (repeatable)\n"
    "  --max-size <size>    Max segment data size (e.g., 32M)\n"
    "  --flush-seq <hex>    Flush sequence (comma-separated decimal bytes, e.g. 255,255,255,255)\n";
constexpr std::string_view kStreamSubHelp =
    "Subscribe to live stream, write to stdout\n\n"
    "Usage: vusk stream-sub [OPTIONS] <target-prefix>\n\n"
    "Receives payload bytes from repo, writes to stdout.\n"
    "Stays connected until stream ends or publisher disconnects.\n\n"
    "Options:\n"
    "  --signer <s>     Override signer\n";
constexpr std::string_view kWatchHelp =
    "Stream changes\n\nUsage: vusk watch [OPTIONS] <target>\n\n"
    "Output: '+ //path...' or '- //path...' per event\n\nOptions:\n"
    "  --json          Output as JSON lines\n"
    "  --signer <s>     Override signer\n";
constexpr std::string_view kHelloHelp =
    "Print repo greeting\n\nUsage: vusk hello [OPTIONS] [target]\n\nOptions:\n"
    "  --check         Exit 0 if status ok, 1 otherwise\n\n"
    "Output: greeting summary with capabilities\n";

// Flushes after every write so output shows up while a long stream is still running. A failed
// write skips the flush, and either failure becomes an I/O error.
CliResult<void> write_to(ByteWriter& out, std::string_view bytes) {
  auto written = out.write(bytes);
  if (written) written = out.flush();
  if (!written) return cli_fail(CliError::from(written.error(), CliErrorKind::Io));
  return {};
}

// The endpoint of a target, with the route walk over the home repository.
CliResult<ResolvedEndpoint> resolve(RunContext& ctx, std::string_view target,
                                    const std::optional<std::string>& via) {
  // The configured home target is the base that the --via route is resolved against.
  return resolve_endpoint_with_via(target, via, ctx.config.target, route_sources(ctx));
}

// Signer choice, connection and HELLO for a resolved target; the client
// comes out of the context to be consumed by a session.
CliResult<client::Client> connect_greeted(RunContext& ctx, const ResolvedEndpoint& resolved,
                                          const std::optional<std::string>& signer,
                                          const std::optional<std::string>& contextual_group) {
  VUSK_ASSIGN_OR_RETURN(CmdContext context,
                        CmdContext::for_endpoint_with_group(ctx, resolved.endpoint, resolved.group,
                                                            resolved.app, signer, GlobalOptions{},
                                                            contextual_group));
  // The client is moved out of the context, which is a local destroyed at this return, so the
  // caller holds the only client.
  return std::move(context.client());
}

// Under the run's switches: the request to stdout (dry run, then done) or
// a copy of it to stderr (verbose). True when the command is done.
CliResult<bool> show_request(client::Client& client, RunContext& ctx, const GlobalOptions& options,
                             std::string_view word, std::string_view data) {
  // With neither switch set, nothing is built and the command carries on. Verbose alone writes the
  // copy to stderr and returns false, so the real request is still sent.
  if (!options.dry_run && !options.verbose) return false;
  VUSK_ASSIGN_OR_RETURN(const std::string request,
                        lift_client(client.build_request_bytes(word, data)));
  VUSK_TRY(write_to(options.dry_run ? ctx.io.out : ctx.io.err, request));
  // With both dry_run and verbose set, the request is written once to stdout and true is returned:
  // the dry run wins.
  return options.dry_run;
}

// The text as the content of a JSON string.
std::string json_string_content(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        } else {
          out += c;
        }
    }
  }
  return out;
}

}  // namespace

// Only lines that begin with "+ " or "- " (sign and space) become op/path objects. Anything else,
// including a bare "+", is wrapped as raw. Example: "+ //g/a/x" gives {"op":"+","path":"//g/a/x"}
// and a newline.
std::string watch_json_line(std::string_view line) {
  if (line.starts_with("+ ") || line.starts_with("- ")) {
    // substr(0, 1) keeps just the sign, and substr(2) drops the sign and its space.
    return fmt::format("{{\"op\":\"{}\",\"path\":\"{}\"}}\n", line.substr(0, 1),
                       json_string_content(line.substr(2)));
  }
  return fmt::format("{{\"raw\":\"{}\"}}\n", json_string_content(line));
}

// Resolves the target, requires a coordinate URC with a location, connects and greets, and then
// either shows the request or opens a publishing session and copies stdin into it.
CliResult<void> cmd_stream_pub(std::span<const std::string> args, const GlobalOptions& options,
                               RunContext& ctx) {
  OptionSet set;
  set.optopt("", "signer", "Override signer", "SIGNER");
  set.optopt("k", "key", "Signing key (&.xxx.H3)", "KEY");
  set.optmulti("H", "header", "Add custom header", "HEADER");
  set.optopt("", "max-size", "Max segment data size", "SIZE");
  set.optopt("", "flush-seq", "Flush sequence (comma-separated decimal bytes, e.g. 255,255,255,255)",
             "HEX");
  set.optflag("h", "help", "Show help");
  VUSK_ASSIGN_OR_RETURN(Matches m, parse_opts(set, args));
  if (m.opt_present("help")) return write_to(ctx.io.out, kStreamPubHelp);
  // Only the first free argument is used; any further ones are ignored.
  if (m.free().empty()) return plain_fail("missing target-prefix argument");
  VUSK_ASSIGN_OR_RETURN(ResolvedEndpoint resolved, resolve(ctx, m.free().front(), options.via));
  auto urc = packet::URC::parse(resolved.target);
  if (!urc) return cli_fail(CliError::input(fmt::format("invalid URC: {}", urc.error().message())));
  if (urc->method() == packet::UrcMethod::Hash) {
    return plain_fail("target-prefix must be a coordinate (not hash)");
  }
  const packet::UrcParts parts = urc->parts();
  if (parts.location.empty()) {
    return plain_fail("coordinate must include a location segment (e.g. //group/app/location)");
  }
  // An empty group part becomes nullopt rather than an empty string, so no contextual group is
  // passed to connect_greeted.
  const std::optional<std::string> group =
      parts.group.empty() ? std::nullopt : std::optional<std::string>(parts.group);
  VUSK_ASSIGN_OR_RETURN(client::Client client,
                        connect_greeted(ctx, resolved, m.opt_str("signer"), group));
  // The request bytes come from the connected client, so even a dry run has to connect and
  // complete HELLO first.
  VUSK_ASSIGN_OR_RETURN(const bool done,
                        show_request(client, ctx, options, client::kStreamPubWord, resolved.target));
  if (done) return {};
  // --key is checked only after the dry-run exit, so a dry run succeeds without a key.
  const auto key = m.opt_str("key");
  if (!key) {
    return plain_fail(
        "stream-pub requires --key; raw trailer passthrough is not part of the normal CLI path");
  }
  VUSK_TRY(refuse_key_name("--key", *key));
  client::StreamPubOptions pub(*key);
  for (const auto& text : m.opt_strs("header")) {
    VUSK_ASSIGN_OR_RETURN(auto header, lift(pktmake::parse_header(text)));
    pub.headers.push_back(std::move(header));
  }
  // The size is parsed by pktmake::parse_size, the same parser pktmake uses, e.g. "32M" as the
  // help text shows.
  if (auto size = m.opt_str("max-size")) {
    VUSK_ASSIGN_OR_RETURN(pub.max_segment_size, lift(pktmake::parse_size(*size)));
  }
  if (auto seq = m.opt_str("flush-seq")) {
    VUSK_ASSIGN_OR_RETURN(const auto bytes, parse_flush_seq(*seq));
    // The parsed flush bytes are copied one by one into the session's flush_sequence string.
    pub.flush_sequence = std::string(bytes.begin(), bytes.end());
  }
  VUSK_ASSIGN_OR_RETURN(client::StreamPubSession session,
                        lift_client(client::stream_pub(std::move(client), resolved.target, pub)));
  char buffer[kCopyBuffer];
  // A zero-byte read means end of input and closes the session; that is the only successful way
  // out. Any read or write failure returns an error at once without calling close.
  for (;;) {
    auto n = ctx.io.in.read(buffer, sizeof buffer);
    if (!n) return cli_fail(CliError::from(n.error(), CliErrorKind::Io));
    if (*n == 0) return lift_client(std::move(session).close());
    VUSK_TRY(lift_client(session.write(std::string_view(buffer, *n))));
  }
}

// Unlike stream-pub, it picks the signer itself: the endpoint's signer first, then narrowed by the
// URC's group, before connecting and sending HELLO.
CliResult<void> cmd_stream_sub(std::span<const std::string> args, const GlobalOptions& options,
                               RunContext& ctx) {
  OptionSet set;
  set.optopt("", "signer", "Override signer", "SIGNER");
  set.optflag("h", "help", "Show help");
  VUSK_ASSIGN_OR_RETURN(Matches m, parse_opts(set, args));
  if (m.opt_present("help")) return write_to(ctx.io.out, kStreamSubHelp);
  if (m.free().empty()) return plain_fail("missing target-prefix argument");
  VUSK_ASSIGN_OR_RETURN(ResolvedEndpoint resolved, resolve(ctx, m.free().front(), options.via));
  const auto group = extract_group_from_urc(resolved.target);
  VUSK_ASSIGN_OR_RETURN(client::Signer chosen,
                        signer_for_endpoint(ctx, resolved.endpoint, resolved.group, resolved.app,
                                            m.opt_str("signer")));
  VUSK_ASSIGN_OR_RETURN(client::Signer signer, resolve_contextual_signer(chosen, group));
  VUSK_ASSIGN_OR_RETURN(client::Client client,
                        lift_client(client::connect(resolved.endpoint.target, std::move(signer))));
  VUSK_TRY(lift_client(client.hello()));
  VUSK_ASSIGN_OR_RETURN(const bool done,
                        show_request(client, ctx, options, client::kStreamSubWord, resolved.target));
  if (done) return {};
  VUSK_ASSIGN_OR_RETURN(client::StreamSubReader reader,
                        lift_client(client::stream_sub(std::move(client), resolved.target)));
  std::uint8_t buffer[kCopyBuffer];
  // first is true only on the first pass, so an unexpected EOF is tolerated only before any bytes
  // have arrived. A later EOF falls through to the error below.
  for (bool first = true;; first = false) {
    auto n = reader.read(buffer);
    // A stream that ended before its first segment (an empty publication)
    // closes the connection at once: nothing to print, not a failure.
    if (!n && first && n.error().is(client::VuskError::Kind::Connection) &&
        n.error().io().kind == client::IoKind::UnexpectedEof) {
      return write_to(ctx.io.out, {});
    }
    if (!n) return cli_fail(from_client(n.error()));
    // Writing an empty view is just a flush, so the chunks written unflushed inside the loop reach
    // stdout here.
    if (*n == 0) return write_to(ctx.io.out, {});
    // Chunks are written without a flush on each pass; the flush happens at the final write_to.
    auto written = ctx.io.out.write(std::string_view(reinterpret_cast<const char*>(buffer), *n));
    if (!written) return cli_fail(CliError::from(written.error(), CliErrorKind::Io));
  }
}

CliResult<void> cmd_watch(std::span<const std::string> args, const GlobalOptions& options,
                          RunContext& ctx) {
  OptionSet set;
  set.optflag("", "json", "Output as JSON lines");
  set.optopt("", "signer", "Override signer", "SIGNER");
  set.optflag("h", "help", "Show help");
  VUSK_ASSIGN_OR_RETURN(Matches m, parse_opts(set, args));
  if (m.opt_present("help")) return write_to(ctx.io.out, kWatchHelp);
  if (m.free().empty()) return plain_fail("missing target argument");
  VUSK_ASSIGN_OR_RETURN(ResolvedEndpoint resolved, resolve(ctx, m.free().front(), options.via));
  const auto group = extract_group_from_urc(resolved.target);
  const auto signer = m.opt_str("signer");
  if (options.dry_run || options.verbose) {
    // The copy travels on a connection of its own.
    VUSK_ASSIGN_OR_RETURN(client::Client copy, connect_greeted(ctx, resolved, signer, group));
    VUSK_ASSIGN_OR_RETURN(const bool done,
                          show_request(copy, ctx, options, client::kWatchWord, resolved.target));
    // When only verbose is set, this extra connection is dropped as the block ends, and a fresh
    // one is made below for the watch itself.
    if (done) return {};
  }
  VUSK_ASSIGN_OR_RETURN(client::Client client, connect_greeted(ctx, resolved, signer, group));
  VUSK_ASSIGN_OR_RETURN(client::WatchStream stream,
                        lift_client(client::watch(std::move(client), resolved.target)));
  const bool json = m.opt_present("json");
  // Each event is written and flushed as it arrives. The loop ends when next() yields nothing, and
  // the first error item ends the command with that error.
  while (auto item = stream.next()) {
    VUSK_ASSIGN_OR_RETURN(const std::string line, lift_client(std::move(*item)));
    VUSK_TRY(write_to(ctx.io.out, json ? watch_json_line(line) : line + "\n"));
  }
  return {};
}

// Defaults to the configured home target. A given target is resolved without --via, and the
// connection uses the anyone signer, so no signer setting is read.
CliResult<void> cmd_hello(std::span<const std::string> args, const GlobalOptions&,
                          RunContext& ctx) {
  OptionSet set;
  set.optflag("", "check", "Exit 0 if status ok, 1 otherwise");
  set.optflag("h", "help", "Show help");
  VUSK_ASSIGN_OR_RETURN(Matches m, parse_opts(set, args));
  if (m.opt_present("help")) return write_to(ctx.io.out, kHelloHelp);
  Endpoint endpoint{ctx.config.target, EndpointKind::Home, std::nullopt};
  if (!m.free().empty()) {
    VUSK_ASSIGN_OR_RETURN(ResolvedEndpoint resolved, resolve(ctx, m.free().front(), std::nullopt));
    endpoint = std::move(resolved.endpoint);
  }
  VUSK_ASSIGN_OR_RETURN(client::Client client,
                        lift_client(client::connect(endpoint.target, client::Signer::anyone())));
  VUSK_ASSIGN_OR_RETURN(const client::Greeting greeting, lift_client(client.hello()));
  // Without --check, the greeting's raw bytes are printed exactly as received.
  if (!m.opt_present("check")) return write_to(ctx.io.out, greeting.raw_bytes);
  // A greeting with no status counts as ok: "ok" is printed and the command succeeds.
  if (!greeting.status) return write_to(ctx.io.out, "ok\n");
  VUSK_TRY(write_to(ctx.io.out, *greeting.status + "\n"));
  // Example: status "busy" prints "busy" and then fails with "status: busy".
  if (*greeting.status == "ok") return {};
  return plain_fail(fmt::format("status: {}", *greeting.status));
}

}  // namespace vusk::cli
