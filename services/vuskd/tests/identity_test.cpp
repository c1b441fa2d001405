/*
 * Tests how text of the form `<token>/<ring1-name>` is parsed into a Ring1 identity and each way
 * it is refused. It then checks the name, display, formatted and debug text of each identity kind,
 * and that `clone` makes an independent copy.
 */
#include "vusk/vuskd/acl/identity.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vusk::vuskd::acl {
namespace {

struct ParseCase {
  std::string text;
  // `name` is read only when `error` is empty.
  std::string error;  // empty: parses to Ring1 named `name`
  std::string name;
};

TEST(IdentityParse, Table) {
  // 56 bytes, the largest name the table accepts. With 71 token bytes and the slash, its case is
  // exactly 128 bytes, the longest identity allowed.
  const std::string name56(56, 'n');
  const std::vector<ParseCase> cases = {
      {"x/ring0", "", "ring0"},
      {"/ring0", "", "ring0"},
      {"quaz/anyone", "", "anyone"},
      {std::string(128 - 1 - 56, 't') + "/" + name56, "", name56},
      {std::string(129 - 3, 't') + "/r0", "identity too long (max 128 bytes)", ""},
      // The length is checked before anything else.
      {std::string(129, '/'), "identity too long (max 128 bytes)", ""},
      {"ring0", "Missing <token>/<ring1-name>", ""},
      {"", "Missing <token>/<ring1-name>", ""},
      {"a/b/c", "too many parts in identity", ""},
      {"a/ring0/", "too many parts in identity", ""},
      {"a/", "Invalid ring1_name: empty", ""},
      {"a/" + std::string(57, 'n'), "Invalid ring1_name: exceeds 56 bytes", ""},
      {"a/..", "Invalid ring1_name: cannot be '.' or '..'", ""},
      {"a/x#y", "Invalid ring1_name: contains forbidden characters", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A refusal is compared by its exact message text, so changing any message wording breaks this
    // table.
    auto parsed = Identity::parse(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(parsed) << parsed.error().message();
      // A parsed name always compares as a Ring1 whose existence flag is false.
      EXPECT_EQ(*parsed, Identity(Ring1{c.name, false}));
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().message(), c.error);
    }
  }
}

TEST(IdentityForms, NameDisplayDebug) {
  struct Case {
    Identity identity;
    std::string name, display, debug;
  };
  const std::vector<Case> cases = {
      {Identity(), "<internal>", "<internal>", "Internal"},
      {Ring1{"alice", true}, "@alice", "ring1/alice",
       "Ring1 { ring1_name: \"alice\", ring1_exists: true }"},
      {Ring2{"g", "V.k"}, "#g", "ring2/g",
       "Ring2 { group_name: \"g\", verification_key: \"V.k\" }"},
      {Ring2Guest{"g", "V.k"}, "guest#g", "guest/g/V.k",
       "Ring2Guest { group_name: \"g\", verification_key: \"V.k\" }"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.identity.name(), c.name);
    EXPECT_EQ(c.identity.display(), c.display);
    // Formatting an identity with fmt must give the same text as `display()`.
    EXPECT_EQ(fmt::format("{}", c.identity), c.display);
    EXPECT_EQ(c.identity.debug(), c.debug);
  }
}

TEST(IdentityForms, CloneIsDeep) {
  Identity original(Ring2{"group", "V.key"});
  Identity copy = original.clone();
  // Changes only the copy; the original keeping "group" shows the two share no state.
  copy.get_if<Ring2>()->group_name = "other";
  EXPECT_EQ(original.get_if<Ring2>()->group_name, "group");
}

}  // namespace
}  // namespace vusk::vuskd::acl
