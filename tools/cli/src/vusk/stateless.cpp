/*
 * Turns one UDP request-and-reply exchange into a CLI result. A reply passes through unchanged. A
 * failure becomes an I/O error that carries the failure's own text, plus a context naming the step
 * that failed.
 */
#include "vusk/cli/stateless.hpp"

#include <fmt/format.h>

#include "vusk/client/udp_round_trip.hpp"

namespace vusk::cli {

CliResult<std::string> udp_exchange(std::string_view request, std::string_view host,
                                    std::uint16_t port) {
  auto reply = client::udp_round_trip(host, port, request);
  if (reply) return std::move(reply).value();
  const client::UdpFailure& f = reply.error();
  const std::string address = fmt::format("{}:{}", host, port);
  std::string context;
  // Only the send and receive contexts carry the "host:port" address; the bind and timeout
  // contexts are fixed text.
  switch (f.step) {
    case client::UdpStep::Bind:
      context = "failed to bind UDP socket";
      break;
    case client::UdpStep::Timeout:
      context = "failed to configure UDP timeout";
      break;
    case client::UdpStep::Send:
      context = fmt::format("failed to send UDP request to {}", address);
      break;
    case client::UdpStep::Receive:
      context = fmt::format("failed to receive UDP response from {}", address);
      break;
  }
  return cli_fail(CliError::io(f.text).add_context(std::move(context)));
}

}  // namespace vusk::cli
