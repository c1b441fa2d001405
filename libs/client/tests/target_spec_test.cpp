/*
 * Table-drives parse_via over connection target text, checking for each row either the exact error
 * detail or both the parsed ViaSpec and its to_string display form. Rows carrying a default host
 * go through parse_via_inner instead, which lets scheme-only text such as "tcp" or "tcp:5000" fill
 * in that host. Parsing trims blanks at both ends, splits scheme at "+", and port at the last
 * colon or after a closing bracket. A second test checks the full error message, which quotes the
 * input before trimming and lists the accepted forms.
 */
#include "vusk/client/target_spec.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vusk::client {
namespace {

using S = ViaScheme;

struct Case {
  std::string name;
  std::string text;
  std::optional<std::string> default_host;
  // Compared against the error's detail only; the full message adds the quoted input and the list
  // of forms.
  std::string error = "";  // the detail; empty: parses
  std::string shown = "";  // the display form of the parsed target
  // Must be set for every row whose error is empty, since it is dereferenced.
  std::optional<ViaSpec> expected{};  // when `error` is empty
};

// Builders for the three ViaSpec variants the table expects: a network host and port with a known
// scheme, an absolute unix path, and an unrecognised scheme with the text after its plus sign.
ViaSpec net(std::string host, std::uint16_t port, S scheme) {
  return {ViaSpec::Network{std::move(host), port, scheme}};
}
ViaSpec unix_at(std::string path) { return {ViaSpec::Unix{std::move(path)}}; }
ViaSpec other(std::string scheme, std::string rest) {
  return {ViaSpec::Other{std::move(scheme), std::move(rest)}};
}

TEST(ParseVia, Table) {
  // Default ports as the rows show them: 4777 for bare, auto and tcp, 4776 for quib, 4778 for ws.
  // Auto displays without a prefix. The port is taken after the last colon, so "::1" becomes host
  // ":" and port 1. When nothing follows the colon, the whole text stays the host: "host:" gives
  // host "host:" with port 4777. Scheme names are lower-case only; "TCP" is an ordinary host.
  const std::vector<Case> cases = {
      {"bare host", "example", {}, "", "example:4777", net("example", 4777, S::Auto)},
      {"host and port", "h:5000", {}, "", "h:5000", net("h", 5000, S::Auto)},
      {"quib with port", "quib+127.0.0.1:4776", {}, "", "quib+127.0.0.1:4776",
       net("127.0.0.1", 4776, S::Quib)},
      {"quib default port", "quib+127.0.0.1", {}, "", "quib+127.0.0.1:4776",
       net("127.0.0.1", 4776, S::Quib)},
      {"tcp", "tcp+h", {}, "", "tcp+h:4777", net("h", 4777, S::Tcp)},
      {"ws", "ws+h", {}, "", "ws+h:4778", net("h", 4778, S::Ws)},
      {"udp", "udp+h:9", {}, "", "udp+h:9", net("h", 9, S::Udp)},
      {"auto", "auto+h", {}, "", "h:4777", net("h", 4777, S::Auto)},
      {"trimmed", " \t tcp+h:1\xE2\x80\x83", {}, "", "tcp+h:1", net("h", 1, S::Tcp)},
      {"bracketed IPv6", "[::1]:4777", {}, "", "::1:4777", net("::1", 4777, S::Auto)},
      {"IPv6 display parses back", "tcp+::1:4777", {}, "", "tcp+::1:4777", net("::1", 4777, S::Tcp)},
      {"bare ::1 splits at last colon", "::1", {}, "", "::1", net(":", 1, S::Auto)},
      {"empty brackets", "[]", {}, "", ":4777", net("", 4777, S::Auto)},
      {"host ending in colon", "host:", {}, "", "host::4777", net("host:", 4777, S::Auto)},
      {"leading colon kept in host", ":80", {}, "", ":80:4777", net(":80", 4777, S::Auto)},
      {"plus port", "tcp+h:+80", {}, "", "tcp+h:80", net("h", 80, S::Tcp)},
      // A plus sign anywhere outside the five prefixes makes an unknown scheme.
      {"plus port without scheme", "h:+80", {}, "", "h:+80", other("h:", "80")},
      {"leading zeros", "h:00080", {}, "", "h:80", net("h", 80, S::Auto)},
      {"host not checked", "tcp+localhost:1", {}, "", "tcp+localhost:1", net("localhost", 1, S::Tcp)},
      // Scheme-only forms.
      {"scheme only", "tcp", {}, "no host for scheme-only via"},
      {"scheme only with port", "tcp:5000", {}, "no host for scheme-only via"},
      {"scheme only, default host", "tcp", "0.0.0.0", "", "tcp+0.0.0.0:4777",
       net("0.0.0.0", 4777, S::Tcp)},
      {"scheme only with port, default host", "tcp:5000", "0.0.0.0", "", "tcp+0.0.0.0:5000",
       net("0.0.0.0", 5000, S::Tcp)},
      {"ws only", "ws", "0.0.0.0", "", "ws+0.0.0.0:4778", net("0.0.0.0", 4778, S::Ws)},
      {"quib only", "quib", "0.0.0.0", "", "quib+0.0.0.0:4776", net("0.0.0.0", 4776, S::Quib)},
      {"auto only", "auto", "0.0.0.0", "", "0.0.0.0:4777", net("0.0.0.0", 4777, S::Auto)},
      {"scheme colon nothing", "tcp:", {}, "", "tcp::4777", net("tcp:", 4777, S::Auto)},
      {"scheme colon too large", "tcp:70000", {}, "invalid port: 70000"},
      {"scheme colon huge", "tcp:99999999999999999999", {}, "invalid port: 99999999999999999999"},
      {"scheme colon plus port", "tcp:+5", {}, "", "tcp:+5", other("tcp:", "5")},
      {"upper-case scheme only", "TCP", {}, "", "TCP:4777", net("TCP", 4777, S::Auto)},
      // Other schemes.
      {"upper-case scheme", "TCP+host", {}, "", "TCP+host", other("TCP", "host")},
      {"unknown scheme", "sctp+1.2.3.4", {}, "", "sctp+1.2.3.4", other("sctp", "1.2.3.4")},
      {"leading plus", "+x", {}, "", "+x", other("", "x")},
      {"path with plus", "path:a+b", {}, "", "path:a+b", other("path:a", "b")},
      // Unix.
      {"unix absolute", "unix+/tmp/s.sock", {}, "", "unix+/tmp/s.sock", unix_at("/tmp/s.sock")},
      {"unix relative", "unix+rel/s.sock", {}, "unix+ path must be absolute"},
      {"unix empty", "unix+", {}, "unix+ path must be absolute"},
      // Failures.
      {"empty", "", {}, "empty value"},
      {"blanks only", "   ", {}, "empty value"},
      {"path form", "path:/x", {}, "path: is not valid for a connection target"},
      {"ws empty host", "ws+", {}, "empty host"},
      {"tcp empty host", "tcp+", {}, "empty host"},
      {"udp empty host", "udp+", {}, "empty host"},
      {"auto empty host", "auto+", {}, "empty host"},
      {"minus port", "h:-80", {}, "invalid port: -80"},
      {"plus alone", "tcp+h:+", {}, "invalid port: +"},
      {"port too large", "h:65536", {}, "invalid port: 65536"},
      {"port with letter", "h:8a", {}, "invalid port: 8a"},
      {"two plus signs", "tcp+h:++8", {}, "invalid port: ++8"},
      {"unclosed bracket", "[::1", {}, "missing closing ']' in IPv6 address"},
      {"junk after bracket", "[::1]x", {}, "unexpected characters after IPv6 address: x"},
      {"empty port after bracket", "[::1]:", {}, "invalid port: "},
      {"bad port after bracket", "tcp+[::1]:x", {}, "invalid port: x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Scheme-only rows fail through parse_via ("no host for scheme-only via") but succeed through
    // parse_via_inner when given 0.0.0.0.
    auto parsed = c.default_host ? parse_via_inner(c.text, *c.default_host) : parse_via(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(parsed);
      // The error keeps the untrimmed input exactly as passed in.
      EXPECT_EQ(parsed.error().input, c.text);
      EXPECT_EQ(parsed.error().detail, c.error);
      continue;
    }
    ASSERT_TRUE(parsed) << parsed.error().to_string();
    // Display is normalised rather than echoed: "h:00080" shows as "h:80", and "[::1]:4777" shows
    // unbracketed as "::1:4777", which still parses back when a scheme precedes it.
    EXPECT_EQ(*parsed, *c.expected);
    EXPECT_EQ(to_string(*parsed), c.shown);
  }
}

TEST(ParseVia, ErrorTextQuotesTheUntrimmedInput) {
  auto parsed = parse_via(" \"a\":x\t");
  ASSERT_FALSE(parsed);
  // Quotes and the tab inside the quoted input are backslash-escaped, and the accepted forms
  // follow after a blank line.
  EXPECT_EQ(parsed.error().to_string(),
            "invalid target \" \\\"a\\\":x\\t\": invalid port: x\n\n"
            "expected one of:\n  [scheme+]host[:port]\n  unix+<path>\n  path:<dir>");
  parsed = parse_via("  ");
  ASSERT_FALSE(parsed);
  // The first 33 characters run through the newline that ends the first line, so only the quoted
  // blanks and the detail are checked here.
  EXPECT_EQ(parsed.error().to_string().substr(0, 33), "invalid target \"  \": empty value\n");
}

}  // namespace
}  // namespace vusk::client
