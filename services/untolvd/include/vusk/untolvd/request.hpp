#pragma once
// One request of the proxy: the head parsed, the answer formed. The daemon
// calls block.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vusk/common/result.hpp"
#include "vusk/untolvd/reply_buffers.hpp"

namespace vusk::untolvd {

// Largest request head read; a head that reaches it without its blank line
// is answered 400.
inline constexpr std::size_t kMaxHeadBytes = 65536;

struct ServerState {
  std::string daemon_address;
  std::string ws_url;  // empty without --ws-url
  std::map<std::string, std::string> assets;
  bool shim = false;
  // Where fetched pages are read; their buffers come back after the write.
  std::shared_ptr<ReplyBuffers> buffers;
};

struct HttpRequest {
  std::string target;
};

// "HTTP parse: {reason}" or "partial" when the head is incomplete.
Result<std::pair<HttpRequest, std::size_t>> parse_http_request(std::string_view bytes);

using ExtraFields = std::vector<std::pair<std::string, std::string>>;

std::string format_response(std::uint16_t status, std::string_view content_type,
                            std::string_view body, const ExtraFields& extra);

// An answer as it is written: `head`, then `body`. A fetched page's body
// stays in the reply it arrived in, which `holder` keeps alive, so a large
// page is written from there rather than copied behind its head. Other
// answers are all in `head`, with `body` empty.
struct Response {
  std::string head;
  std::string_view body;
  std::shared_ptr<const void> holder;
};

// The response for `request`; never fails.
Response handle_request(const HttpRequest& request, const ServerState& state);

// The answer to a head that does not parse or is too long.
std::string bad_request_response();

}  // namespace vusk::untolvd
