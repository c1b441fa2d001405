#pragma once
// One request of the proxy: the head parsed, the answer formed. The daemon
// calls block.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vusk/common/result.hpp"

namespace vusk::untolvd {

// Largest request head read; a head that reaches it without its blank line
// is answered 400.
inline constexpr std::size_t kMaxHeadBytes = 65536;

struct ServerState {
  std::string daemon_address;
  std::string ws_url;  // empty without --ws-url
  std::map<std::string, std::string> assets;
  bool shim = false;
};

struct HttpRequest {
  std::string target;
};

// "HTTP parse: {reason}" or "partial" when the head is incomplete.
Result<std::pair<HttpRequest, std::size_t>> parse_http_request(std::string_view bytes);

using ExtraFields = std::vector<std::pair<std::string, std::string>>;

std::string format_response(std::uint16_t status, std::string_view content_type,
                            std::string_view body, const ExtraFields& extra);

// The complete response for `request`; never fails.
std::string handle_request(const HttpRequest& request, const ServerState& state);

// The answer to a head that does not parse or is too long.
std::string bad_request_response();

}  // namespace vusk::untolvd
