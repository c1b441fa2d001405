/*
 * Splits an http or https URL into host, port, verbatim authority, path with query, and fragment.
 * It also checks the parts that go into a request line for space and control bytes, and resolves a
 * redirect Location against the current URL. Unless the location is already absolute,
 * resolve_redirect_url parses the current URL with ParsedUrl::parse, so a current URL that parse
 * rejects makes the redirect fail too.
 */
#include "vusk/tolvd/url.hpp"

#include <algorithm>

#include "vusk/common/decimal.hpp"
#include "vusk/common/fail.hpp"

namespace vusk::tolvd {
namespace {

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

Result<ParsedUrl> ParsedUrl::parse(std::string_view url) {
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) return fail("URL must start with http:// or https://");
  const std::string_view scheme = url.substr(0, sep);
  ParsedUrl out;
  // The scheme match is case-sensitive, so "HTTPS" is rejected.
  if (scheme == "https") {
    out.https = true;
  } else if (scheme != "http") {
    return fail("unsupported URL scheme: {}", scheme);
  }
  const std::string_view after = url.substr(sep + 3);
  // The authority ends at the first '/', '?' or '#', or at the end of the text when none is
  // present.
  const std::size_t auth_end = std::min(after.find_first_of("/?#"), after.size());
  const std::string_view authority = after.substr(0, auth_end);
  if (authority.empty()) return fail("URL missing authority");
  std::string_view rest = after.substr(auth_end);
  // The fragment is cut from the path and kept only when non-empty, so a bare '#' leaves fragment
  // unset.
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    if (hash + 1 < rest.size()) out.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (rest.empty() || rest.front() != '/') out.path.push_back('/');
  out.path += rest;

  const std::uint16_t default_port = out.https ? 443 : 80;
  out.port = default_port;
  // A bracketed host loses its brackets, and anything after ']' must be ':' and a port. For
  // example, "[::1]:8080" gives host "::1" and port 8080.
  if (authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail("invalid IPv6 authority");
    out.host = std::string(authority.substr(1, close - 1));
    const std::string_view tail = authority.substr(close + 1);
    if (!tail.empty()) {
      const auto port = tail.front() == ':' ? parse_port(tail.substr(1)) : std::nullopt;
      if (!port) return fail("invalid authority port");
      out.port = *port;
    }
  } else if (std::count(authority.begin(), authority.end(), ':') == 1) {
    const std::size_t colon = authority.find(':');
    out.host = std::string(authority.substr(0, colon));
    const auto port = parse_port(authority.substr(colon + 1));
    if (!port) return fail("invalid authority port");
    out.port = *port;
  } else {
    out.host = std::string(authority);
  }
  // The authority is kept verbatim, brackets and port included, so redirects can rebuild URLs from
  // it.
  out.authority = std::string(authority);
  return out;
}

Result<void> check_request_chars(const ParsedUrl& url) {
  // Rejects space, control bytes and DEL; bytes from 0x80 up pass. The fragment is not checked.
  const auto bad = [](std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
      const auto b = static_cast<unsigned char>(c);
      return b <= 0x20 || b == 0x7F;
    });
  };
  if (bad(url.authority) || bad(url.path)) return fail("URL contains a space or control character");
  return {};
}

Result<std::string> resolve_redirect_url(std::string_view current, std::string_view location) {
  // Only lowercase absolute schemes are returned unchanged.
  if (starts_with(location, "http://") || starts_with(location, "https://")) {
    return std::string(location);
  }
  VUSK_ASSIGN_OR_RETURN(const ParsedUrl base, ParsedUrl::parse(current));
  const std::string scheme = base.https ? "https" : "http";
  // The base path without its query, used for query-only and relative locations.
  const std::string_view path_only =
      std::string_view(base.path).substr(0, std::string_view(base.path).find('?'));
  // A scheme-relative location keeps the current scheme.
  if (starts_with(location, "//")) return scheme + ":" + std::string(location);
  std::string out = scheme + "://" + base.authority;
  if (starts_with(location, "?")) {
    out += path_only;
  } else if (starts_with(location, "/")) {
    // the location is the whole path
  } else {
    const std::size_t slash = path_only.rfind('/');
    const std::string_view dir =
        (slash == std::string_view::npos || slash == 0) ? std::string_view("/")
                                                         : path_only.substr(0, slash + 1);
    out += dir;
  }
  out += location;
  return out;
}

}  // namespace vusk::tolvd
