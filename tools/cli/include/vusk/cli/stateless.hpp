#pragma once
// Requests without a session: one UDP datagram, or (with the client
// library) a stateless client over TCP.

#include <cstdint>
#include <string>
#include <string_view>

#include "vusk/cli/cli_error.hpp"

namespace vusk::cli {

// Sends `request` to host:port as one datagram and returns the one
// datagram that answers it, within 2 s. Failures are I/O errors under
// "failed to bind UDP socket", "failed to configure UDP timeout", "failed
// to send UDP request to {}" or "failed to receive UDP response from {}",
// with the address "host:port".
CliResult<std::string> udp_exchange(std::string_view request, std::string_view host,
                                    std::uint16_t port);

}  // namespace vusk::cli
