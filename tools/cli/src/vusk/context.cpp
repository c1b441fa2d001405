/*
 * Opens a connected, greeted client for one command and sends requests through it. The factories
 * first pick a signer: explicit text, a route's Auth record, or VUSK_SIGNER. They then bind a
 * contextual ring2 signer to a group, connect, greet and check the upstream key before wrapping
 * the client. Every send passes through copy_request, which under dry run prints the request and
 * stops with the silent marker, and under verbose copies request and response to stderr.
 */
#include "vusk/cli/context.hpp"

#include <fmt/format.h>

#include "vusk/cli/client_errors.hpp"
#include "vusk/cli/resolve.hpp"
#include "vusk/client/calls.hpp"
#include "vusk/client/client.hpp"
#include "vusk/packet/build.hpp"
#include "vusk/packet/read.hpp"
#include "vusk/packet/urc.hpp"
#include "vusk/common/utf8.hpp"

namespace vusk::cli {

// run is not owned; it supplies the streams for the dry-run and verbose copies, so it must outlive
// the context.
struct CmdContext::Impl {
  client::Client client;
  RunContext* run = nullptr;
  bool dry_run = false;
  bool verbose = false;
};

namespace {

CliResult<client::Signer> as_cli_signer(client::ClientResult<client::Signer> signer,
                                        std::string_view text) {
  // Parse errors can echo the signer text, so its secret part is redacted before it reaches the
  // message.
  if (!signer) return plain_fail(redact_signer_text(signer.error().to_string(), text));
  return std::move(signer).value();
}

CliResult<client::Signer> parse_signer(std::string_view text) {
  return as_cli_signer(client::Signer::parse(text), text);
}

// VUSK_SIGNER set but empty is refused; unset means anyone.
CliResult<client::Signer> env_signer(const Config& config) {
  if (config.signer) return as_cli_signer(client::Signer::parse_setting(*config.signer), *config.signer);
  return client::Signer::anyone();
}

CliResult<void> write_flushed(ByteWriter& out, std::string_view bytes) {
  auto written = out.write(bytes);
  if (written) written = out.flush();
  // A failed write and a failed flush both become an Io error, which exits with 2.
  if (!written) return cli_fail(CliError::from(written.error(), CliErrorKind::Io));
  return {};
}

// The signer text of the first Auth header of a record's Plex.
std::optional<std::string> auth_header(const packet::Packet& record) {
  for (const auto& pair : record.unpack().custom_headers()) {
    if (pair.name == "Auth") return std::string(pair.value);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> extract_group_from_urc(std::string_view text) {
  auto urc = packet::URC::parse(std::string(text));
  // Only Index-form URCs yield a group here; another method, unparsable text or an empty group
  // gives none.
  if (!urc || urc->method() != packet::UrcMethod::Index) return std::nullopt;
  packet::UrcParts parts = urc->parts();
  if (parts.group.empty()) return std::nullopt;
  return std::move(parts.group);
}

CliResult<client::Signer> resolve_contextual_signer(const client::Signer& signer,
                                                    const std::optional<std::string>& group) {
  // Non-contextual signers pass through untouched, so a missing group matters only for the
  // contextual ring2 form.
  if (!std::holds_alternative<client::Ring2ContextualSigner>(signer.variant())) return signer;
  if (!group) {
    return plain_fail(
        "contextual ring2 signer requires a group (use ring2:<group>/<user>|<pass> or target a "
        "coordinate)");
  }
  auto derived = signer.derive_for(*group);
  if (!derived) return plain_fail(derived.error().to_string());
  return std::move(derived).value();
}

CliResult<client::Signer> signer_for_endpoint(RunContext& run, const Endpoint& endpoint,
                                              const std::optional<std::string>& group,
                                              const std::optional<std::string>& app,
                                              const std::optional<std::string>& signer_text) {
  if (signer_text) {
    // Recorded so a later auth hint names the option rather than VUSK_SIGNER.
    run.signer_option = *signer_text;
    return parse_signer(*signer_text);
  }
  // For a routed endpoint with a group, the signer comes from the home repository's route auth
  // records, read with the VUSK_SIGNER identity. Failing to reach or greet home fails the command.
  if (endpoint.kind != EndpointKind::Home && group) {
    VUSK_ASSIGN_OR_RETURN(client::Signer home_signer, env_signer(run.config));
    VUSK_ASSIGN_OR_RETURN(client::Client home,
                          lift_client(client::connect(run.config.target, std::move(home_signer))));
    VUSK_ASSIGN_OR_RETURN(const client::Greeting greeting, lift_client(home.hello()));
    std::vector<std::string> candidates;
    // The app-specific record is tried before the group-wide one; both addresses end with the
    // verifying key from home's greeting.
    if (app) {
      candidates.push_back(fmt::format("//repo/route/auth/{}/{}/|/seal/{}", *group, *app,
                                       greeting.repo_verifying_key));
    }
    candidates.push_back(
        fmt::format("//repo/route/auth/{}/|/seal/{}", *group, greeting.repo_verifying_key));
    for (const auto& address : candidates) {
      auto record = client::get(home, address);
      // A failed fetch moves on to the next candidate, and if neither is found the endpoint is
      // reached as anyone. A record that is found but lacks an Auth header is an error.
      if (!record) continue;
      auto text = auth_header(*record);
      if (!text) return plain_fail("route auth packet missing Auth header");
      VUSK_ASSIGN_OR_RETURN(client::Signer chosen, parse_signer(*text));
      return resolve_contextual_signer(chosen, group);
    }
    return client::Signer::anyone();
  }
  return env_signer(run.config);
}

OpenRouteSources route_sources(RunContext& run) {
  // The sources are built only when the returned function is called, and it captures run by
  // reference.
  return [&run]() -> CliResult<RouteSources> {
    RouteSources sources;
    sources.env = [&run](std::string_view name) { return run.env(name); };
    sources.fetch = client::fetch_route_record_via;
    VUSK_ASSIGN_OR_RETURN(client::Signer signer, env_signer(run.config));
    auto home = client::connect(run.config.target, std::move(signer));
    if (!home) return sources;  // no home: no route, silently
    // Shared so the home_get closure, which may be copied, keeps the connection alive after this
    // returns.
    auto shared = std::make_shared<client::Client>(std::move(home).value());
    auto greeting = shared->hello();
    // Without a greeting there is no key, so home lookups stay unset, the same as after a failed
    // connect.
    if (!greeting) return sources;
    sources.home_key = greeting->repo_verifying_key;
    sources.home_get = [shared](const std::string& address) -> std::optional<packet::Packet> {
      auto record = client::get(*shared, address);
      if (!record) return std::nullopt;
      return std::move(record).value();
    };
    return sources;
  };
}

CmdContext::CmdContext(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CmdContext::CmdContext(CmdContext&&) noexcept = default;
CmdContext& CmdContext::operator=(CmdContext&&) noexcept = default;
CmdContext::~CmdContext() = default;

CliResult<CmdContext> CmdContext::for_endpoint_with_group(
    RunContext& run, const Endpoint& endpoint, const std::optional<std::string>& route_group,
    const std::optional<std::string>& route_app, const std::optional<std::string>& signer_text,
    const GlobalOptions& options, const std::optional<std::string>& contextual_group) {
  VUSK_ASSIGN_OR_RETURN(client::Signer chosen,
                        signer_for_endpoint(run, endpoint, route_group, route_app, signer_text));
  // Binding comes after the choice, so a contextual signer from --signer or VUSK_SIGNER takes the
  // group from the target even when no route lookup ran.
  VUSK_ASSIGN_OR_RETURN(client::Signer bound, resolve_contextual_signer(chosen, contextual_group));
  VUSK_ASSIGN_OR_RETURN(client::Client connected,
                        lift_client(client::connect(endpoint.target, std::move(bound))));
  VUSK_ASSIGN_OR_RETURN(const client::Greeting greeting, lift_client(connected.hello()));
  // Stops the command if the route's upstream is a different repository than the route names. The
  // home endpoint from for_repo_with_debug carries no key, so it skips this check.
  if (endpoint.upstream_verification_key &&
      *endpoint.upstream_verification_key != greeting.repo_verifying_key) {
    return plain_fail(fmt::format(
        "route upstream {} greeted with key {}, but the route names {}",
        client::to_string(endpoint.target), greeting.repo_verifying_key,
        *endpoint.upstream_verification_key));
  }
  auto impl = std::make_unique<Impl>(Impl{std::move(connected), &run, options.dry_run, options.verbose});
  return CmdContext(std::move(impl));
}

CliResult<std::pair<CmdContext, std::string>> CmdContext::for_hosturc_with_debug(
    RunContext& run, std::string_view target, const std::optional<std::string>& signer,
    const GlobalOptions& options) {
  VUSK_ASSIGN_OR_RETURN(ResolvedEndpoint resolved,
                        resolve_endpoint_with_via(target, options.via, run.config.target,
                                                  route_sources(run)));
  // The group used for binding comes from the resolved URC, apart from the route group used to
  // find auth records.
  const auto group = extract_group_from_urc(resolved.target);
  VUSK_ASSIGN_OR_RETURN(CmdContext context,
                        for_endpoint_with_group(run, resolved.endpoint, resolved.group,
                                                resolved.app, signer, options, group));
  return std::pair<CmdContext, std::string>(std::move(context), std::move(resolved.target));
}

CliResult<CmdContext> CmdContext::for_repo_with_debug(RunContext& run,
                                                      const std::optional<std::string>& signer,
                                                      const GlobalOptions& options,
                                                      const std::optional<std::string>& group) {
  const Endpoint home{run.config.target, EndpointKind::Home, std::nullopt};
  // With no route group, signer selection skips the route lookup and uses --signer or VUSK_SIGNER.
  return for_endpoint_with_group(run, home, std::nullopt, std::nullopt, signer, options, group);
}

CliResult<CmdContext> CmdContext::for_repo(RunContext& run, const std::optional<std::string>& signer) {
  // Default options: no dry-run or verbose copies.
  return for_repo_with_debug(run, signer, GlobalOptions{});
}

CliResult<void> CmdContext::copy_request(std::string_view word, std::string_view args) {
  // Nothing is built unless a flag is set. With both set, dry run wins: the request goes to stdout
  // and the marker error stops the caller before anything is sent.
  if (!impl_->dry_run && !impl_->verbose) return {};
  VUSK_ASSIGN_OR_RETURN(const std::string request,
                        lift_client(impl_->client.build_request_bytes(word, args)));
  if (impl_->dry_run) {
    VUSK_TRY(write_flushed(impl_->run->io.out, request));
    return plain_fail(std::string(kDryRunMarker));
  }
  return write_flushed(impl_->run->io.err, request);
}

CliResult<std::string> CmdContext::send(std::string_view word, std::string_view args) {
  VUSK_TRY(copy_request(word, args));
  VUSK_ASSIGN_OR_RETURN(std::string data, lift_client(client::send_command(impl_->client, word, args)));
  if (impl_->verbose) {
    auto blob = packet::create_blob(data);
    if (!blob) {
      // The verbose response copy is the data wrapped as a blob, not the raw reply.
      return cli_fail(CliError::from(blob.error()).add_context("failed to create response blob"));
    }
    VUSK_TRY(write_flushed(impl_->run->io.err, *blob));
  }
  return data;
}

CliResult<packet::Packet> CmdContext::send_for_packet(std::string_view word,
                                                      std::string_view args) {
  VUSK_TRY(copy_request(word, args));
  VUSK_ASSIGN_OR_RETURN(std::string bytes,
                        lift_client(client::send_for_packet(impl_->client, word, args)));
  // The raw reply is echoed before parsing, so bytes that fail to parse still appear on stderr.
  if (impl_->verbose) VUSK_TRY(write_flushed(impl_->run->io.err, bytes));
  auto packet = packet::read_packet(std::move(bytes));
  if (!packet) {
    return cli_fail(CliError::from(packet.error()).add_context("invalid packet in response"));
  }
  return std::move(packet).value();
}

CliResult<std::string> CmdContext::send_str(std::string_view word, std::string_view args) {
  VUSK_ASSIGN_OR_RETURN(std::string data, send(word, args));
  // Built on send, so dry run and verbose behave the same here.
  if (!is_valid_utf8(data)) {
    return cli_fail(CliError::plain(utf8_error(data)).add_context("invalid UTF-8 in response"));
  }
  return data;
}

client::Client& CmdContext::client() { return impl_->client; }

}  // namespace vusk::cli
