// Editing a setup's header list and the ADD header text written from it.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vusk/cli/setup_admin.hpp"

namespace vusk::cli::admin {
namespace {

using Pairs = HeaderList;

// A starting header list, an edit applied in place, and the list expected afterwards.
struct EditCase {
  const char* name;
  Pairs before;
  void (*edit)(HeaderList&);
  Pairs after;
};

class SetupEdits : public ::testing::TestWithParam<EditCase> {};

TEST_P(SetupEdits, LeaveTheExpectedList) {
  // Copied, so the shared parameter table is never changed.
  HeaderList list = GetParam().before;
  GetParam().edit(list);
  EXPECT_EQ(list, GetParam().after);
}

const EditCase kEdits[] = {
    {"AddReplacesTheRuleOfThatCoordinateAndMovesItLast",
     {{"ACL-Rule", "rwl //u/"}, {"Ring1-Name", "a"}},
     [](HeaderList& l) { add_rule(kRing1Setup, l, "r..", "//u/"); },
     {{"Ring1-Name", "a"}, {"ACL-Rule", "r.. //u/"}}},
    {"RemoveDropsEveryRuleOfTheCoordinateOnly",
     {{"ACL-Rule", "rwl //g/x"},
      {"ACL-Rule", "r.. //g/x"},
      {"ACL-Rule", "rwl //g/x/"},
      {"ACL-Rule", "rwl //g/xy"},
      {"ACL-Rule", "rwl"},
      {"acl-rule", "rwl //g/x"}},
     [](HeaderList& l) { remove_rule(kRing2Setup, l, "//g/x"); },
     {{"ACL-Rule", "rwl //g/x/"},
      {"ACL-Rule", "rwl //g/xy"},
      {"ACL-Rule", "rwl"},
      {"acl-rule", "rwl //g/x"}}},
    {"RemoveSplitsAtTheFirstBlankOnly",
     {{"ACL-Rule", "rwl //u/ x"}, {"ACL-Rule", "rwl //u/"}},
     [](HeaderList& l) { remove_rule(kRing1Setup, l, "//u/ x"); },
     {{"ACL-Rule", "rwl //u/"}}},
    {"SetExpireLeavesOneNewEntryLast",
     {{"Ring2-Expire", "a"}, {"Ring2-Name", "g"}, {"Ring2-Expire", "b"}},
     [](HeaderList& l) { set_expire(kRing2Setup, l, "1800000000:000000000"); },
     {{"Ring2-Name", "g"}, {"Ring2-Expire", "1800000000:000000000"}}},
    {"SetExpireTouchesOnlyItsKindsName",
     {{"Ring2-Expire", "a"}},
     [](HeaderList& l) { set_expire(kRing1Setup, l, "t"); },
     {{"Ring2-Expire", "a"}, {"Ring1-Expire", "t"}}},
    {"ClearsWithoutEntriesChangeNothing",
     {{"Ring1-Name", "a"}},
     [](HeaderList& l) {
       // Both clears on a list with no matching entries leave it unchanged.
       clear_expire(kRing1Setup, l);
       clear_rules(kRing1Setup, l);
     },
     {{"Ring1-Name", "a"}}},
    {"RemoveNamedDropsOnlyThatName",
     {{"Ring1-Secret-Token", "V.a s"}, {"Member", "V.m"}, {"Ring1-Secret-Token", "V.b t"}},
     [](HeaderList& l) { remove_named(l, "Ring1-Secret-Token"); },
     {{"Member", "V.m"}}},
};
INSTANTIATE_TEST_SUITE_P(Rules, SetupEdits, ::testing::ValuesIn(kEdits),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SetupHeaders, ParseKeepsValuesAfterTheFirstSeparatorAndSkipsMarksAndBareLines) {
  const std::string text =
      "\xF0\x9F\x96\xA7: S.abc\r\n\xF0\x9F\x96\xA7: P.def\nName: a: b\n\nNoSeparator\nLast: x";
  // Lines named by the leading byte sequence are dropped, a value keeps everything after the first
  // separator ("a: b"), and blank or separator-less lines are skipped.
  EXPECT_EQ(parse_headers(text), (Pairs{{"Name", "a: b"}, {"Last", "x"}}));
}

TEST(SetupHeaders, WrittenWithoutRepositoryHeadersAndRulesSortedByCoordinate) {
  const Pairs list{{"Seal-By", "V.k"},    {"ACL-Rule", "rwl //u/b/"}, {"TAI", "t"},
                   {"Ring1-Name", "a"},   {"ACL-Rule", "r.l //u/"},   {"Group", "repo"},
                   {"Member", "V.m"},     {"ACL-Rule", "... //u/a"},  {"App", "admin"},
                   {"ACL-Rule", "rw. //u|x"}, {"Location", "l"},      {"Seal-Sig", "s"},
                   {"Data-Length", "0"},  {"ACL-Rule", "nokey"},      {"Ring1-Secret-Token", "V.t s"}};
  // Group, App and Location are set from the arguments and lead; the Seal-By, TAI, Seal-Sig and
  // Data-Length of the list are dropped and Seal-By: oldest is appended last. Other headers keep
  // their order, and ACL rules move after them: a rule with no coordinate first, then "//u|x",
  // "//u/", "//u/a", "//u/b/".
  EXPECT_EQ(build_setup_pac_headers(kRing1Setup, "repo", "admin", "ring1/a/setup", list),
            "Group: repo\nApp: admin\nLocation: ring1/a/setup\n"
            "Ring1-Name: a\nMember: V.m\nRing1-Secret-Token: V.t s\n"
            "ACL-Rule: nokey\nACL-Rule: rw. //u|x\nACL-Rule: r.l //u/\nACL-Rule: ... //u/a\n"
            "ACL-Rule: rwl //u/b/\nSeal-By: oldest\n");
}

struct CheckCase {
  const char* name;
  // When true the row is checked with validate_ops, otherwise with validate_tai.
  bool ops;  // validate_ops, else validate_tai
  const char* text;
  const char* error;  // empty: accepted
};

class SetupChecks : public ::testing::TestWithParam<CheckCase> {};

TEST_P(SetupChecks, AcceptOrNameTheFault) {
  const auto& c = GetParam();
  const auto result = c.ops ? validate_ops(c.text) : validate_tai(c.text);
  if (std::string(c.error).empty()) {
    EXPECT_TRUE(result) << result.error().full();
  } else {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().full(), c.error);
  }
}

const CheckCase kChecks[] = {
    {"OpsInherit", true, "...", ""},
    {"OpsAnyOrder", true, "lwr", ""},
    {"OpsDelete", true, "ddd", ""},
    {"OpsTooShort", true, "rw", "ops must be exactly 3 characters (e.g., 'rwl', 'r..', '...')"},
    {"OpsBadChar", true, "rwx", "invalid ops character 'x' (use r/w/l/d/.)"},
    {"TaiWellFormed", false, "1800000000:000000000", ""},
    {"TaiLettersPass", false, "abcdefghij:klmnopqrs", ""},
    {"TaiNoColon", false, "1800000000", "invalid TAI format (expected ssssssssss:fffffffff)"},
    {"TaiPoint", false, "1800000000.000000000", "invalid TAI format (expected ssssssssss:fffffffff)"},
};
INSTANTIATE_TEST_SUITE_P(Inputs, SetupChecks, ::testing::ValuesIn(kChecks),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SetupReply, OnlySealLinesArePrintedAfterTwoBlanks) {
  // Only lines starting with "S." are kept, each indented by two spaces; the B. and P. lines are
  // dropped.
  EXPECT_EQ(stored_lines("B.one\r\nP.two\nS.three\nS.four", ""), "  S.three\n  S.four\n");
}

}  // namespace
}  // namespace vusk::cli::admin
