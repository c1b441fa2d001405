#pragma once
// The per-command connection context: a client connected to the endpoint
// that serves a target (or to the home repository) and greeted before
// anything is sent, with the dry-run and verbose switches of the run.
//
// Dry run: the request is built exactly as it would be sent, written to
// standard output, and the command ends with the silent "dry-run" marker.
// Verbose: a copy of each request (a separate build: its TAI and signature
// differ), then the reply (a Blob around reply data, or the reply packet
// itself), goes to standard error.
//
// Signer choice, first match wins: the command's --signer; for an endpoint
// chosen by a route or an address, with a group, the Auth of the home
// repository's own local auth record of the app, then of the group (no
// record: anyone, not VUSK_SIGNER); VUSK_SIGNER; anyone. A contextual
// ring2 signer is bound to the target's group.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vusk/cli/cli_error.hpp"
#include "vusk/cli/dispatch.hpp"
#include "vusk/cli/resolve.hpp"
#include "vusk/client/client.hpp"
#include "vusk/client/signer.hpp"
#include "vusk/packet/packet.hpp"

namespace vusk::cli {

class CmdContext {
 public:
  // Signer choice, connect, HELLO; a routed endpoint whose greeting key
  // differs from the route's upstream verification key is refused before
  // any request.
  static CliResult<CmdContext> for_endpoint_with_group(
      RunContext& run, const Endpoint& endpoint, const std::optional<std::string>& route_group,
      const std::optional<std::string>& route_app, const std::optional<std::string>& signer,
      const GlobalOptions& options, const std::optional<std::string>& contextual_group);
  // The endpoint that serves `target`, and the target with any endpoint
  // hint removed, which the caller then sends.
  static CliResult<std::pair<CmdContext, std::string>> for_hosturc_with_debug(
      RunContext& run, std::string_view target, const std::optional<std::string>& signer,
      const GlobalOptions& options);
  // The home repository, with the run's dry-run and verbose switches;
  // --via does not change the endpoint.
  static CliResult<CmdContext> for_repo_with_debug(
      RunContext& run, const std::optional<std::string>& signer, const GlobalOptions& options,
      const std::optional<std::string>& contextual_group = std::nullopt);
  // The home repository, sending for real whatever the run's switches.
  static CliResult<CmdContext> for_repo(RunContext& run, const std::optional<std::string>& signer);

  // Reply data; "failed to create response blob" when verbose cannot wrap it.
  CliResult<std::string> send(std::string_view word, std::string_view args);
  // The reply packet; "invalid packet in response" over the reader's error.
  CliResult<packet::Packet> send_for_packet(std::string_view word, std::string_view args);
  // Reply text; "invalid UTF-8 in response".
  CliResult<std::string> send_str(std::string_view word, std::string_view args);

  client::Client& client();

  CmdContext(CmdContext&&) noexcept;
  CmdContext& operator=(CmdContext&&) noexcept;
  ~CmdContext();

  struct Impl;

 private:
  explicit CmdContext(std::unique_ptr<Impl> impl);
  CliResult<void> copy_request(std::string_view word, std::string_view args);
  std::unique_ptr<Impl> impl_;
};

CliResult<client::Signer> signer_for_endpoint(RunContext& run, const Endpoint& endpoint,
                                              const std::optional<std::string>& group,
                                              const std::optional<std::string>& app,
                                              const std::optional<std::string>& signer_text);
// "contextual ring2 signer requires a group (...)" without a group.
CliResult<client::Signer> resolve_contextual_signer(const client::Signer& signer,
                                                    const std::optional<std::string>& group);
// The group of a coordinate URC; none for other texts or an empty group.
std::optional<std::string> extract_group_from_urc(std::string_view text);
// Opens what one route lookup reads: its own home connection (signed with
// VUSK_SIGNER or anyone), the public record fetcher, the environment.
OpenRouteSources route_sources(RunContext& run);

}  // namespace vusk::cli
