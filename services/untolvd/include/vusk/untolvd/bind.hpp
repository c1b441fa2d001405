#pragma once
// The proxy's listen address and the line it prints once it listens.

#include <cstdint>
#include <string>
#include <string_view>

#include "vusk/common/result.hpp"

namespace vusk::untolvd {

struct BindAddress {
  std::string host;
  std::uint16_t port = 0;
};

// Parses a `--bind` value, split at its last colon.
// "host:port": port is decimal 0..65535 with at most one leading "+", else
//   "invalid --bind port: {part}"; an empty host means "0.0.0.0".
// "port": the same number rule, else "invalid --bind value: {text}"; the host
//   is "127.0.0.1".
Result<BindAddress> parse_bind(std::string_view text);

// "vusk-http listening on http://{host}:{port}/".
std::string readiness_line(std::string_view host, std::uint16_t port);

}  // namespace vusk::untolvd
