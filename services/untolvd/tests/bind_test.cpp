/*
 * Checks parse_bind against a table of --bind texts, each expected either as "host|port" or as the
 * exact error message. It also checks the readiness line printed for a host and port.
 */
#include "vusk/untolvd/bind.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vusk::untolvd {
namespace {

struct BindCase {
  const char* name;
  std::string text;
  // "host|port" or the error text.
  std::string expected;
};

// Folds success and failure into one string, so each case needs one expected value.
std::string describe(const Result<BindAddress>& r) {
  if (!r) return r.error().message();
  return r->host + "|" + std::to_string(r->port);
}

TEST(ParseBind, Table) {
  const std::vector<BindCase> cases = {
      {"host_port", "127.0.0.1:8080", "127.0.0.1|8080"},
      {"empty_host", ":8081", "0.0.0.0|8081"},
      {"port_only", "9000", "127.0.0.1|9000"},
      {"plus_port_only", "+9000", "127.0.0.1|9000"},
      {"plus_port", "h:+1", "h|1"},
      {"zero", "127.0.0.1:0", "127.0.0.1|0"},
      {"max", "h:65535", "h|65535"},
      {"ipv6_last_colon", "::1:80", "::1|80"},
      {"empty_port", "host:", "invalid --bind port: "},
      {"port_too_big", "h:65536", "invalid --bind port: 65536"},
      {"two_plus", "h:++1", "invalid --bind port: ++1"},
      {"lone_plus", "h:+", "invalid --bind port: +"},
      {"minus", "h:-1", "invalid --bind port: -1"},
      {"letters", "h:8a", "invalid --bind port: 8a"},
      {"value_too_big", "70000", "invalid --bind value: 70000"},
      {"value_empty", "", "invalid --bind value: "},
      {"value_name", "localhost", "invalid --bind value: localhost"},
  };
  // The case name labels any failure.
  for (const auto& c : cases) EXPECT_EQ(describe(parse_bind(c.text)), c.expected) << c.name;
}

TEST(ReadinessLine, NamesHostAndPort) {
  EXPECT_EQ(readiness_line("127.0.0.1", 8080), "vusk-http listening on http://127.0.0.1:8080/");
  // An IPv6 host is printed without brackets, and port 0 is printed as it is.
  EXPECT_EQ(readiness_line("::1", 0), "vusk-http listening on http://::1:0/");
}

}  // namespace
}  // namespace vusk::untolvd
