#include "vusk/cli/context.hpp"

namespace vusk::cli {

// The blocking client this context drives comes with the connection
// layer; until then every command that needs a daemon stops here, after
// its own checks, with a plain message.
struct CmdContext::Impl {};

namespace {
Unexpected<CliError> no_connections() {
  return plain_fail("connecting to a repository is not available in this build");
}
}  // namespace

CmdContext::CmdContext(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CmdContext::CmdContext(CmdContext&&) noexcept = default;
CmdContext& CmdContext::operator=(CmdContext&&) noexcept = default;
CmdContext::~CmdContext() = default;

CliResult<std::pair<CmdContext, std::string>> CmdContext::for_hosturc_with_debug(
    RunContext&, std::string_view, const std::optional<std::string>&, const GlobalOptions&) {
  return no_connections();
}

CliResult<CmdContext> CmdContext::for_repo_with_debug(RunContext&,
                                                      const std::optional<std::string>&,
                                                      const GlobalOptions&,
                                                      const std::optional<std::string>&) {
  return no_connections();
}

CliResult<std::string> CmdContext::send(std::string_view, std::string_view) {
  return no_connections();
}

CliResult<packet::Packet> CmdContext::send_for_packet(std::string_view, std::string_view) {
  return no_connections();
}

}  // namespace vusk::cli
