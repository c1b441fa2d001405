#include "vusk/untolvd/bind.hpp"

#include <fmt/format.h>

#include <optional>

#include "vusk/common/decimal.hpp"
#include "vusk/common/fail.hpp"

namespace vusk::untolvd {

Result<BindAddress> parse_bind(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    const auto port = parse_port(text);
    // With no colon, the whole text is the port, so the error quotes all of it rather than a port
    // part.
    if (!port) return fail("invalid --bind value: {}", text);
    return BindAddress{"127.0.0.1", *port};
  }
  const auto port_text = text.substr(colon + 1);
  const auto port = parse_port(port_text);
  if (!port) return fail("invalid --bind port: {}", port_text);
  std::string host(text.substr(0, colon));
  if (host.empty()) host = "0.0.0.0";
  return BindAddress{std::move(host), *port};
}

std::string readiness_line(std::string_view host, std::uint16_t port) {
  return fmt::format("vusk-http listening on http://{}:{}/", host, port);
}

}  // namespace vusk::untolvd
