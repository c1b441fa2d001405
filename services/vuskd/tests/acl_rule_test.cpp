#include "vusk/vuskd/acl/acl_rule.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vusk/packet/tai.hpp"
#include "vusk/vuskd/acl/acl_config.hpp"

namespace vusk::vuskd::acl {
namespace {

using D = AclDecision;
using Op = AclOperation;

TEST(AclRuleParse, Table) {
  struct Case {
    std::string text;
    std::string error;  // empty: parses
    D read = D::Inherit, write = D::Inherit, list = D::Inherit;
    std::string prefix = "";
  };
  const std::string path_error =
      "INVALID config: Rule path must start with '//' (e.g., '//group/app/location')";
  const std::vector<Case> cases = {
      {"r.l //u/", "", D::Allow, D::Inherit, D::Allow, "//u/"},
      {"ddd //", "", D::Deny, D::Deny, D::Deny, "//"},
      {".w. //g/a/x/|", "", D::Inherit, D::Allow, D::Inherit, "//g/a/x/|"},
      // Everything after the first blank is the prefix.
      {"rwl //u/a b c", "", D::Allow, D::Allow, D::Allow, "//u/a b c"},
      {"r.l  //u/", path_error},
      {"rwl /u/", path_error},
      {"rwl /", path_error},
      {"rwl ", path_error},
      {"rwl", "INVALID config: Rule must have format '<operations> <path>'"},
      {"", "INVALID config: Rule must have format '<operations> <path>'"},
      {"rw //u/", "ACL ops must be exactly 3 bytes, got 2"},
      {"rwlx //u/", "ACL ops must be exactly 3 bytes, got 4"},
      {" //u/", "ACL ops must be exactly 3 bytes, got 0"},
      {"xwl //u/", "Invalid read op 'x': must be 'r', 'd', or '.'"},
      {"rrl //u/", "Invalid write op 'r': must be 'w', 'd', or '.'"},
      {"rwr //u/", "Invalid list op 'r': must be 'l', 'd', or '.'"},
      // A byte above 127 shows as the character of the same number.
      {"r\xE9l //u/", "Invalid write op '\xC3\xA9': must be 'w', 'd', or '.'"},
      // The ops are checked before the prefix.
      {"xwl nope", "Invalid read op 'x': must be 'r', 'd', or '.'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto rule = AclRule::parse(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(rule);
      EXPECT_EQ(rule.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(rule) << rule.error().message();
    EXPECT_EQ(rule->read, c.read);
    EXPECT_EQ(rule->write, c.write);
    EXPECT_EQ(rule->list, c.list);
    EXPECT_EQ(rule->coord_prefix(), c.prefix);
  }
}

TEST(AclConfigParseRules, OrderAndWrapper) {
  // Equal neighbours are accepted; the version marker sorts before a sub-location.
  auto ok = AclConfig::parse_rules({"r.. //u/", "..l //u/", "rwl //u/a/x/|", "rwl //u/a/x/y"});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->size(), 4u);

  auto descending = AclConfig::parse_rules({"rwl //u/b/", "rwl //u/a/"});
  ASSERT_FALSE(descending);
  EXPECT_EQ(descending.error().message(), "INVALID config: ACL-Rule headers not sorted by path");

  // "/" sorts before every other printable byte, so //u/a/ comes before //u/a-old.
  auto slash_first = AclConfig::parse_rules({"rwl //u/a-old", "rwl //u/a/"});
  ASSERT_FALSE(slash_first);

  // Every rule error travels in the path wording, whatever its kind.
  auto bad = AclConfig::parse_rules({"rwl //u/", "rw //u/x"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "INVALID config: ACL-Rule path must start with '//' (e.g., '//group/app/location') "
            "(ACL ops must be exactly 3 bytes, got 2)");
}

AclConfig rule_set(const std::vector<std::string>& texts) {
  AclConfig config;
  config.name = "set";
  auto rules = AclConfig::parse_rules(texts);
  EXPECT_TRUE(rules) << rules.error().message();
  if (rules) config.rules = std::move(*rules);
  return config;
}

TEST(AclConfigCheck, Table) {
  struct Case {
    std::vector<std::string> rules;
    Op op;
    std::string coordinate;
    bool allowed;
  };
  const std::vector<std::string> layered = {"rwl //u/", ".d. //u/x/"};
  const std::vector<Case> cases = {
      // The longer prefix denies writing; reading is inherited from //u/.
      {layered, Op::Write, "//u/x/y", false},
      {layered, Op::Read, "//u/x/y", true},
      {layered, Op::List, "//u/x/y", true},
      // Without the trailing slash only //u/ matches.
      {layered, Op::Write, "//u/x", true},
      // Longest prefix wins in both directions.
      {{"ddd //u/", "rwl //u/open/"}, Op::Read, "//u/open/a", true},
      {{"ddd //u/", "rwl //u/open/"}, Op::Read, "//u/closed/a", false},
      // Inheritance walking past the front denies.
      {{"..l //u/"}, Op::Read, "//u/a", false},
      {{"..l //u/"}, Op::List, "//u/a", true},
      // Matching is on bytes, not segments.
      {{"rwl //u/a"}, Op::Read, "//u/ab", true},
      {{"rwl //u/a/"}, Op::Read, "//u/ab", false},
      // A version-marker rule covers only that location's versions.
      {{"r.. //u/a/x/|"}, Op::Read, "//u/a/x/|/plex/", true},
      {{"r.. //u/a/x/|"}, Op::Read, "//u/a/x/y", false},
      {{"r.. //u/a/x/|"}, Op::Read, "//u/a/x/", false},
      // Equal prefixes: the later rule is consulted first, an earlier one
      // decides what the later inherits.
      {{"r.. //u/", "d.l //u/"}, Op::Read, "//u/a", false},
      {{"r.. //u/", "..l //u/"}, Op::Read, "//u/a", true},
      {{"dwl //u/", "..l //u/"}, Op::Read, "//u/a", false},
      // No rule, no access.
      {{}, Op::Read, "//u/a", false},
      {{"rwl //v/"}, Op::Read, "//u/a", false},
      // An exact-length match counts.
      {{"rwl //u"}, Op::Write, "//u", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.rules) + " " + c.coordinate);
    auto allowed = rule_set(c.rules).check_permission(c.op, c.coordinate);
    ASSERT_TRUE(allowed) << allowed.error().message();
    EXPECT_EQ(*allowed, c.allowed);
  }
}

TEST(AclConfigCheck, InvalidRuleSetFailsEveryCheck) {
  const AclConfig invalid = AclConfig::invalid("alice", "INVALID config: Missing Ring1-Name");
  for (const Op op : {Op::Read, Op::Write, Op::List}) {
    for (const char* coordinate : {"//u/a", "//nothing/matches/this"}) {
      auto result = invalid.check_permission(op, coordinate);
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(),
                "INVALID config: for alice (INVALID config: Missing Ring1-Name)");
    }
  }
  AclConfig no_reason = rule_set({"rwl //"});
  no_reason.valid = false;
  auto result = no_reason.check_permission(Op::Read, "//u/a");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "INVALID config: for set");
}

TEST(AclConfigCheck, CoordinateWithoutLeadingSlashesIsAnErrorNotACrash) {
  auto result = rule_set({"rwl //"}).check_permission(Op::Read, "/u/a");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Coordinate ACL check must start with // got /u/a");
}

TEST(AclConfigExpiry, Table) {
  const std::string now = "1700000000:000000000";
  struct Case {
    std::optional<std::string> expires;
    bool ok;
  };
  const std::vector<Case> cases = {
      {std::nullopt, true},
      {"1700000000:000000001", true},
      {now, false},  // equal to now has expired
      {"1699999999:999999999", false},
  };
  for (const auto& c : cases) {
    AclConfig config;
    config.expires = c.expires;
    auto result = config.check_expired_at("ring1", now);
    EXPECT_EQ(bool(result), c.ok) << c.expires.value_or("none");
    if (!result) {
      EXPECT_EQ(result.error().message(), "ring1 expired at " + *c.expires);
    }
  }
  // Against the real clock.
  AclConfig past;
  past.expires = "0000000001:000000000";
  auto expired = past.check_expired_at("ring2", packet::Tai::now().text());
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().message(), "ring2 expired at 0000000001:000000000");
  AclConfig future;
  future.expires = "9999999999:999999999";
  EXPECT_TRUE(future.check_expired_at("ring1", packet::Tai::now().text()));
}

}  // namespace
}  // namespace vusk::vuskd::acl
