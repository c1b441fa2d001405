/*
 * Table-driven tests for the URL parser, the request character check and redirect resolution. Each
 * case pairs an input with one expected string. That string is either the parsed fields joined by
 * "|" or the error message, so a single EXPECT_EQ checks success and failure alike.
 */
#include "vusk/tolvd/url.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vusk::tolvd {
namespace {

struct ParseCase {
  const char* name;
  std::string url;
  // "authority|host|port|path|fragment" or the error text.
  std::string expected;
};

std::string describe(const Result<ParsedUrl>& r) {
  if (!r) return r.error().message();
  return r->authority + "|" + r->host + "|" + std::to_string(r->port) + "|" + r->path + "|" +
         r->fragment.value_or("-") + (r->https ? "|https" : "");
}

// These cases pin down several rules. An empty fragment reads like no fragment ("-"). Userinfo
// stays in the host. One leading "+" is allowed in a port. Port 65535 passes and 65536 fails. The
// scheme match is case-sensitive, so "HTTP" is rejected. The query stays in the path, and an empty
// path becomes "/".
TEST(Url, Parse) {
  const std::vector<ParseCase> cases = {
      {"bare_host", "http://h", "h|h|80|/|-"},
      {"https_default", "https://h", "h|h|443|/|-|https"},
      {"query_only", "http://h?x=1", "h|h|80|/?x=1|-"},
      {"empty_fragment", "http://h/p#", "h|h|80|/p|-"},
      {"fragment", "http://h/p?q#f", "h|h|80|/p?q|f"},
      {"fragment_only", "http://h#f", "h|h|80|/|f"},
      {"port", "http://h:8080/a?b#c", "h:8080|h|8080|/a?b|c"},
      {"plus_port", "http://h:+81/", "h:+81|h|81|/|-"},
      {"ipv6", "http://[::1]:8080/x", "[::1]:8080|::1|8080|/x|-"},
      {"ipv6_default", "http://[::1]", "[::1]|::1|80|/|-"},
      {"bare_ipv6", "http://::1/", "::1|::1|80|/|-"},
      {"userinfo_kept", "http://u@h/", "u@h|u@h|80|/|-"},
      {"empty_host", "http://:81/", ":81||81|/|-"},
      {"capital_scheme", "HTTP://h", "unsupported URL scheme: HTTP"},
      {"ftp", "ftp://h", "unsupported URL scheme: ftp"},
      {"no_scheme", "h/p", "URL must start with http:// or https://"},
      {"missing_authority", "http:///p", "URL missing authority"},
      {"open_bracket", "http://[::1", "invalid IPv6 authority"},
      {"junk_after_bracket", "http://[::1]x", "invalid authority port"},
      {"empty_ipv6_port", "http://[::1]:", "invalid authority port"},
      {"empty_port", "http://h:/", "invalid authority port"},
      {"port_too_big", "http://h:65536", "invalid authority port"},
      {"port_letters", "http://h:8a", "invalid authority port"},
      {"port_max", "http://h:65535", "h:65535|h|65535|/|-"},
  };
  // Streaming the case name labels whichever row fails.
  for (const auto& c : cases) EXPECT_EQ(describe(ParsedUrl::parse(c.url)), c.expected) << c.name;
}

TEST(Url, RequestCharsAreChecked) {
  // Each URL parses but fails the request check: a space and a 0x01 byte in the path, DEL (0x7f),
  // and a tab in the authority.
  for (const char* bad : {"http://h/a b", "http://h/a\x01", "http://h/\x7f", "http://h\t/"}) {
    auto url = ParsedUrl::parse(bad);
    ASSERT_TRUE(url) << bad;
    const auto r = check_request_chars(*url);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "URL contains a space or control character");
  }
  // Not sent, so not checked.
  EXPECT_TRUE(check_request_chars(*ParsedUrl::parse("http://h/a#b c")));
}

struct RedirectCase {
  const char* name;
  std::string current;
  std::string location;
  std::string expected;
};

// Relative locations replace the last path segment ("/a/b" plus "c" gives "/a/c"). Dot segments
// are kept as written. A query in the base path is ignored when finding the directory.
// Scheme-relative locations keep the base scheme. A capitalised scheme is resolved as a relative
// path.
TEST(Url, ResolveRedirect) {
  const std::string cur = "http://h:81/a/b";
  const std::vector<RedirectCase> cases = {
      {"absolute_path", cur, "/x", "http://h:81/x"},
      {"relative", cur, "c", "http://h:81/a/c"},
      {"dot_segments_kept", cur, "../c", "http://h:81/a/../c"},
      {"scheme_relative", cur, "//o/p", "http://o/p"},
      {"query", cur, "?z", "http://h:81/a/b?z"},
      {"query_replaced", "http://h/a/b?old", "?z", "http://h/a/b?z"},
      {"empty", cur, "", "http://h:81/a/"},
      {"fragment_is_relative", cur, "#f", "http://h:81/a/#f"},
      {"root_dir", "http://h/x", "y", "http://h/y"},
      {"dir_ignores_query_slash", "http://h/a?x/y", "z", "http://h/z"},
      {"absolute_http", cur, "http://o/q", "http://o/q"},
      {"absolute_https", cur, "https://o/q", "https://o/q"},
      {"https_base", "https://h/a", "//o", "https://o"},
      {"capital_scheme_is_relative", cur, "HTTP://o", "http://h:81/a/HTTP://o"},
      {"bad_current", "nope", "x", "URL must start with http:// or https://"},
  };
  for (const auto& c : cases) {
    const auto r = resolve_redirect_url(c.current, c.location);
    // A failed resolution is compared by its error message, just as successful ones are compared
    // by their URL.
    EXPECT_EQ(r ? *r : r.error().message(), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace vusk::tolvd
