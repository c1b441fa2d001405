/*
 * Checks how bind specs become listening targets. plan_bind_specs expands each text spec against a
 * repository directory into BindTarget entries and stops at the first bad spec; the plans are
 * rendered with spec_text for comparison. Further tables cover the cause chain of an address
 * error, joining the unix socket name onto a directory, parse_ip_literal's acceptance rules and
 * canonical text, and resolve_bind_specs. That last function chooses between explicit binds and a
 * comma-separated listen value.
 */
#include "socket/bind_spec.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vusk::vuskd::socket {
namespace {

// Renders each target as scheme+host:port or unix+path, keeping plan order, so whole plans compare
// as string vectors.
std::vector<std::string> texts(const std::vector<BindTarget>& plan) {
  std::vector<std::string> out;
  for (const auto& t : plan) out.push_back(spec_text(t));
  return out;
}

using Texts = std::vector<std::string>;

TEST(BindSpec, Table) {
  struct Case {
    std::string name;
    std::vector<std::string> specs;
    Texts planned = {};
    std::string error = "";  // the outermost message; empty: plans
  };
  const Texts four_any = {"tcp+0.0.0.0:0", "quib+0.0.0.0:0", "ws+0.0.0.0:0", "udp+0.0.0.0:0"};
  // Grammar refusals append this list of accepted forms to the message.
  const std::string via_error_tail =
      "\n\nexpected one of:\n  [scheme+]host[:port]\n  unix+<path>\n  path:<dir>";
  // Derived ports: tcp and udp take the given port, quib gets port-1 and ws gets port+1. So 5000
  // gives quib 4999 and ws 5001, 65535 wraps ws to 0, and port 1 makes quib 0. A bad or missing
  // port gives 0 for all four instead of failing. Bare "ws" binds loopback only, while "all" puts
  // ws on 0.0.0.0.
  const std::vector<Case> cases = {
      {"no specs: the defaults", {},
       {"tcp+0.0.0.0:4777", "quib+0.0.0.0:4776", "ws+0.0.0.0:4778", "udp+0.0.0.0:4777",
        "unix+./repo/vusk.sock"}},
      {"ws is loopback only", {"ws"}, {"ws+127.0.0.1:4778"}},
      {"all", {"all"}, {"tcp+0.0.0.0:4777", "quib+0.0.0.0:4776", "ws+0.0.0.0:4778", "udp+0.0.0.0:4777"}},
      {"bare tcp", {"tcp"}, {"tcp+0.0.0.0:4777"}},
      {"bare udp", {"udp"}, {"udp+0.0.0.0:4777"}},
      {"bare quib", {"quib"}, {"quib+0.0.0.0:4776"}},
      {"bare unix", {"unix"}, {"unix+./repo/vusk.sock"}},
      {"derived ports", {"127.0.0.1:5000"},
       {"tcp+127.0.0.1:5000", "quib+127.0.0.1:4999", "ws+127.0.0.1:5001", "udp+127.0.0.1:5000"}},
      {"port 0 for all four", {"0.0.0.0:0"}, four_any},
      {"WebSocket port wraps", {"all+127.0.0.1:65535"},
       {"tcp+127.0.0.1:65535", "quib+127.0.0.1:65534", "ws+127.0.0.1:0", "udp+127.0.0.1:65535"}},
      {"port 1", {"1.2.3.4:1"},
       {"tcp+1.2.3.4:1", "quib+1.2.3.4:0", "ws+1.2.3.4:2", "udp+1.2.3.4:1"}},
      {"empty spec", {""}, four_any},
      {"all+ with empty rest", {"all+"}, four_any},
      {"empty host keeps port", {":6000"},
       {"tcp+0.0.0.0:6000", "quib+0.0.0.0:5999", "ws+0.0.0.0:6001", "udp+0.0.0.0:6000"}},
      {"bad port gives 0", {"127.0.0.1:x"},
       {"tcp+127.0.0.1:0", "quib+127.0.0.1:0", "ws+127.0.0.1:0", "udp+127.0.0.1:0"}},
      {"plus port", {"all+127.0.0.1:+7"},
       {"tcp+127.0.0.1:7", "quib+127.0.0.1:6", "ws+127.0.0.1:8", "udp+127.0.0.1:7"}},
      {"address without port", {"127.0.0.1"},
       {"tcp+127.0.0.1:0", "quib+127.0.0.1:0", "ws+127.0.0.1:0", "udp+127.0.0.1:0"}},
      // A host that is present but no address literal never means "every interface".
      {"host name", {"localhost:4777"}, {}, "invalid bind address: localhost"},
      {"number without colon", {"4777"}, {}, "invalid bind address: 4777"},
      {"upper-case name", {"TCP"}, {}, "invalid bind address: TCP"},
      {"all+ host name", {"all+localhost:1"}, {}, "invalid bind address: localhost"},
      {"bracketed IPv6 in the bare form", {"[::1]:1"}, {}, "invalid bind address: [::1]"},
      {"comma list is one spec", {"tcp,udp"}, {}, "invalid bind address: tcp,udp"},
      // With a scheme.
      {"tcp default port", {"tcp+127.0.0.1"}, {"tcp+127.0.0.1:4777"}},
      {"quib default port", {"quib+0.0.0.0"}, {"quib+0.0.0.0:4776"}},
      {"ws with port", {"ws+0.0.0.0:9"}, {"ws+0.0.0.0:9"}},
      {"udp with port", {"udp+127.0.0.1:0"}, {"udp+127.0.0.1:0"}},
      {"IPv6", {"tcp+[::1]:5"}, {"tcp+::1:5"}},
      {"IPv6 without brackets", {"ws+::1:5"}, {"ws+::1:5"}},
      {"auto is like the bare form", {"auto+127.0.0.1:6000"},
       {"tcp+127.0.0.1:6000", "quib+127.0.0.1:5999", "ws+127.0.0.1:6001", "udp+127.0.0.1:6000"}},
      {"scheme host name", {"tcp+localhost:4777"}, {}, "invalid bind address: localhost"},
      {"unknown scheme", {"sctp+1.2.3.4"}, {}, "unsupported bind scheme: sctp"},
      {"upper-case scheme", {"TCP+1.2.3.4"}, {}, "unsupported bind scheme: TCP"},
      {"grammar refusal", {"tcp+"}, {}, "invalid target \"tcp+\": empty host" + via_error_tail},
      {"grammar refusal of a port", {"ws+1.2.3.4:99999"}, {},
       "invalid target \"ws+1.2.3.4:99999\": invalid port: 99999" + via_error_tail},
      // Unix paths as given.
      {"unix relative", {"unix+relative/x.sock"}, {"unix+relative/x.sock"}},
      {"unix absolute", {"unix+/run/v.sock"}, {"unix+/run/v.sock"}},
      {"unix empty", {"unix+"}, {"unix+"}},
      // Several specs in order; the first failure is the result.
      {"in order", {"unix", "tcp+127.0.0.1:0"}, {"unix+./repo/vusk.sock", "tcp+127.0.0.1:0"}},
      {"second fails", {"tcp", "sctp+x"}, {}, "unsupported bind scheme: sctp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // "./repo" is the directory the unix socket name is joined onto, giving "./repo/vusk.sock" for
    // bare unix.
    auto plan = plan_bind_specs(c.specs, "./repo");
    // Error rows compare only the outermost message; the cause chain is checked in the next test.
    if (!c.error.empty()) {
      ASSERT_FALSE(plan);
      EXPECT_EQ(plan.error().message(), c.error);
      continue;
    }
    // full() prints the whole error if planning fails unexpectedly.
    ASSERT_TRUE(plan) << plan.error().full();
    EXPECT_EQ(texts(*plan), c.planned);
  }
}

TEST(BindSpec, InvalidAddressNamesTheParserErrorAsCause) {
  // A host name after a scheme is refused with two messages: the wrapper comes first and the IP
  // parser's reason follows as its cause.
  auto plan = plan_bind_spec("tcp+localhost:4777", "d");
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().chain(),
            (std::vector<std::string>{"invalid bind address: localhost", "invalid IP address syntax"}));
}

// Joining adds a separator only where needed: a trailing slash is not doubled, and an empty
// directory gives the bare file name.
TEST(BindSpec, UnixSocketJoinsTheDirectory) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"./repo", "./repo/vusk.sock"}, {"/srv/r/", "/srv/r/vusk.sock"}, {"", "vusk.sock"}};
  for (const auto& [dir, path] : cases) {
    auto plan = plan_bind_spec("unix", dir);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->at(0).path, path) << dir;
  }
}

TEST(IpLiteral, Table) {
  struct Case {
    std::string text;
    std::optional<std::string> shown;  // absent: not a literal
  };
  const std::vector<Case> cases = {
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"::", "::"},
      {"::1", "::1"},
      {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},
      {"1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7"},
      {"fe80::", "fe80::"},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {"::1.2.3.4", "::102:304"},
      {"", std::nullopt},
      {"localhost", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1.2.3.256", std::nullopt},
      {"01.2.3.4", std::nullopt},
      {"[::1]", std::nullopt},
      {"::1%lo", std::nullopt},
      {" 1.2.3.4", std::nullopt},
      {std::string(100, '1'), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto ip = parse_ip_literal(c.text);
    // Presence must match before the text is compared, so a wrongly accepted or refused literal
    // fails here.
    ASSERT_EQ(ip.has_value(), c.shown.has_value());
    if (ip) {
      EXPECT_EQ(to_string(*ip), *c.shown);
    }
  }
}

// Non-empty binds pass through untouched, even when listen is set. Otherwise listen is split on
// commas, items are trimmed of spaces and tabs, and empty items are dropped. An unset or empty
// listen gives no specs.
TEST(ResolveBindSpecs, Table) {
  struct Case {
    std::string name;
    std::vector<std::string> binds;
    std::optional<std::string> listen;
    std::vector<std::string> specs;
  };
  const std::vector<Case> cases = {
      {"binds as given", {" tcp,udp ", "ws"}, "all", {" tcp,udp ", "ws"}},
      {"listen split and trimmed", {}, " tcp , \t ,udp,", {"tcp", "udp"}},
      {"listen empty", {}, "", {}},
      {"listen unset", {}, std::nullopt, {}},
      {"listen one item", {}, "unix+/x", {"unix+/x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolve_bind_specs(c.binds, c.listen), c.specs);
  }
}

}  // namespace
}  // namespace vusk::vuskd::socket
