/*
 * Checks the name parser and the two URC builders against tables of inputs. ParseTable gives each
 * text to parse_name. For error cases it expects a Packet-kind error with the exact message. For
 * the other cases it expects the group after the @, the dot-separated labels in order, and the
 * full text unchanged. The URC tests check the strings built from a parsed name. They also check
 * that name_to_attest_state_name_urc reports a bad name before a bad scope, and an empty issuer
 * only when the other arguments pass.
 */
#include "vusk/client/names.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vusk::client {
namespace {

struct NameCase {
  const char* label;
  std::string text{};
  // Any non-empty value is the exact message the failed parse must carry, and the group and labels
  // are then left unset.
  std::string error{};  // empty: parses
  std::string group{};
  std::vector<std::string> labels{};
};

TEST(NamesTest, ParseTable) {
  const NameCase cases[] = {
      {"one label", "one@grp", "", "grp", {"one"}},
      {"two labels", "one.two@grp", "", "grp", {"one", "two"}},
      {"dotted group kept", "a@g.h", "", "g.h", {"a"}},
      {"no at", "one", "invalid name 'one': missing @", "", {}},
      {"leading at", "@grp", "invalid name '@grp': missing local part", "", {}},
      {"at alone is local part", "@", "invalid name '@': missing local part", "", {}},
      {"no group", "one@", "invalid name 'one@': missing authority group", "", {}},
      {"two ats", "a@b@c", "invalid name 'a@b@c': multiple @ separators", "", {}},
      {"double dot", "a..b@g", "invalid name: empty local part", "", {}},
      {"leading dot", ".a@g", "invalid name: empty local part", "", {}},
      {"trailing dot", "a.@g", "invalid name: empty local part", "", {}},
      {"colon label", "a.b:c@g", "invalid name part 'b:c': forbidden character", "", {}},
      {"first bad label wins", "x/y.b|c@g", "invalid name part 'x/y': forbidden character", "", {}},
      {"brace", "{a}@g", "invalid name part '{a}': forbidden character", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto parsed = parse_name(c.text);
    // A failed result holds no value, so this branch checks only the error kind and text and then
    // skips the field checks.
    if (!c.error.empty()) {
      ASSERT_FALSE(parsed);
      EXPECT_TRUE(parsed.error().is(VuskError::Kind::Packet));
      EXPECT_EQ(parsed.error().message(), c.error);
      continue;
    }
    // Streams the error text so that a case which should parse but fails shows why.
    ASSERT_TRUE(parsed) << parsed.error().to_string();
    EXPECT_EQ(parsed->authority_group, c.group);
    EXPECT_EQ(parsed->labels, c.labels);
    EXPECT_EQ(parsed->full_name, c.text);
  }
}

TEST(NamesTest, NodeUrcKeepsLabelOrder) {
  // For "one.two@grp" the group comes right after "//", then "name", then each label in the order
  // written, closed by "/|".
  EXPECT_EQ(name_to_name_urc("one@grp").value(), "//grp/name/one/|");
  EXPECT_EQ(name_to_name_urc("one.two@grp").value(), "//grp/name/one/two/|");
  EXPECT_EQ(name_to_name_urc("a@g.h").value(), "//g.h/name/a/|");
  // A text with no @ fails to parse, so the builder returns an error and the result converts to
  // false.
  EXPECT_FALSE(name_to_name_urc("nope"));
}

struct AttestUrcCase {
  const char* label;
  std::string name, scope, relation, issuer{};
  // Holds the expected URC when ok is true, otherwise the expected error message.
  std::string want{};  // the URC, or the error message
  bool ok{};
};

TEST(NamesTest, AttestStateNameUrcTable) {
  const AttestUrcCase cases[] = {
      {"built", "one.two@grp", "s1", "member", "V.K.H3",
       "//u/attest/state/name/s1/member/grp/one/two/|/seal/V.K.H3", true},
      {"dotted scope and blanks pass", "a@g", "s.1: x", "r", "K",
       "//u/attest/state/name/s.1: x/r/g/a/|/seal/K", true},
      {"empty scope", "a@g", "", "r", "K", "scope id must not be empty", false},
      {"bar in scope", "a@g", "s|1", "r", "K", "invalid scope id 's|1': forbidden character", false},
      {"at in relation", "a@g", "s", "r@", "K", "invalid relation 'r@': forbidden character", false},
      {"slash in relation", "a@g", "s", "a/b", "K", "invalid relation 'a/b': forbidden character",
       false},
      {"name first", "bad", "", "", "", "invalid name 'bad': missing @", false},
      {"issuer last", "a@g", "s", "r", "", "issuer must not be empty", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto urc = name_to_attest_state_name_urc(c.name, c.scope, c.relation, c.issuer);
    // Success is compared first, so a wrong outcome stops the case before the next line
    // dereferences a missing value.
    ASSERT_EQ(bool(urc), c.ok);
    // One string serves both outcomes: for "built", labels one and two follow group grp, and the
    // issuer V.K.H3 follows "/seal/".
    EXPECT_EQ(c.ok ? *urc : urc.error().message(), c.want);
  }
}

}  // namespace
}  // namespace vusk::client
