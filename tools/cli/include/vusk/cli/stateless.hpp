#pragma once
// Requests without a session: one UDP datagram, or a stateless client over
// TCP.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vusk/cli/cli_error.hpp"
#include "vusk/cli/dispatch.hpp"
#include "vusk/client/calls.hpp"

namespace vusk::cli {

// Sends `request` to host:port as one datagram and returns the one
// datagram that answers it, within 2 s. Failures are I/O errors under
// "failed to bind UDP socket", "failed to configure UDP timeout", "failed
// to send UDP request to {}" or "failed to receive UDP response from {}",
// with the address "host:port".
CliResult<std::string> udp_exchange(std::string_view request, std::string_view host,
                                    std::uint16_t port);

// A stateless client at the endpoint of `target` (its host and port,
// whatever its scheme) and the target with any hint removed. "stateless
// UDP is handled directly: {}:{}" for a UDP endpoint; "stateless mode only
// supports network endpoints" for a Unix or unknown one.
CliResult<std::pair<client::StatelessClient, std::string>> stateless_connect(
    RunContext& run, std::string_view target, const std::optional<std::string>& via);

}  // namespace vusk::cli
