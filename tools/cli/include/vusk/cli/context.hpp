#pragma once
// The per-command connection context: a client connected to the endpoint
// that serves a target (or to the home repository) and greeted before
// anything is sent, with the dry-run and verbose switches of the run.
//
// Dry run: the request is built exactly as it would be sent, written to
// standard output, and the command ends with the silent "dry-run" marker.
// Verbose: a copy of each request, then the reply (a Blob around reply
// data, or the reply packet itself), goes to standard error.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vusk/cli/cli_error.hpp"
#include "vusk/cli/dispatch.hpp"
#include "vusk/packet/packet.hpp"

namespace vusk::cli {

class CmdContext {
 public:
  // The endpoint that serves `target`, and the target with any endpoint
  // hint removed, which the caller then sends.
  static CliResult<std::pair<CmdContext, std::string>> for_hosturc_with_debug(
      RunContext& run, std::string_view target, const std::optional<std::string>& signer,
      const GlobalOptions& options);
  // The home repository, with the run's dry-run and verbose switches;
  // --via does not change the endpoint. `contextual_group` binds a
  // contextual ring2 signer.
  static CliResult<CmdContext> for_repo_with_debug(
      RunContext& run, const std::optional<std::string>& signer, const GlobalOptions& options,
      const std::optional<std::string>& contextual_group = std::nullopt);

  CliResult<std::string> send(std::string_view word, std::string_view args);
  CliResult<packet::Packet> send_for_packet(std::string_view word, std::string_view args);

  CmdContext(CmdContext&&) noexcept;
  CmdContext& operator=(CmdContext&&) noexcept;
  ~CmdContext();

  struct Impl;

 private:
  explicit CmdContext(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vusk::cli
