#pragma once
// http and https URLs as the bridge reads them, and redirect locations
// resolved against them. Pure text work: no percent decoding, no case
// folding, no dot-segment removal.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vusk/common/result.hpp"

namespace vusk::tolvd {

struct ParsedUrl {
  std::string authority;  // as written, port and IPv6 brackets included; never empty
  std::string host;       // without brackets
  std::string path;       // always begins with "/"; keeps the query
  std::optional<std::string> fragment;  // text after the first "#", when not empty
  std::uint16_t port = 0;               // written, else 80 (http) or 443 (https)
  bool https = false;

  // Fails, in check order, with "URL must start with http:// or https://",
  // "unsupported URL scheme: {}", "URL missing authority", "invalid IPv6
  // authority", "invalid authority port".
  static Result<ParsedUrl> parse(std::string_view url);
};

// Fails with "URL contains a space or control character" when the
// authority or the path holds a blank, a byte below 0x20 or 0x7F: such a
// URL would corrupt the request head.
Result<void> check_request_chars(const ParsedUrl& url);

// The URL a redirect's `location` leads to from `current`: absolute http(s)
// locations as they are, "//", "?", "/" and relative forms joined to the
// current URL (its parse errors are returned).
Result<std::string> resolve_redirect_url(std::string_view current, std::string_view location);

}  // namespace vusk::tolvd
