/*
 * Table tests for redact_secrets. A key starts at "&." when no letter or key character comes right
 * before it. Everything up to a blank, quote or slash is hidden, so a comma does not split two
 * keys. The second check makes sure no piece of the key body is left in any row.
 */
#include "vusk/common/redact.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vusk {
namespace {

TEST(RedactSecrets, Table) {
  const std::string key = "&.AbC_~09xyzAbC_~09xyzAbC_~09xyzAbC_~09xyzAbC.H3";
  struct Case {
    std::string name, text, shown;
  };
  const std::vector<Case> cases = {
      {"no key", "plain text & more .", "plain text & more ."},
      {"whole text", key, "&.<redacted>"},
      {"bare prefix", "&.", "&.<redacted>"},
      {"in quotes", "got '" + key + "' here", "got '&.<redacted>' here"},
      {"path segments", "////" + key + "/x|" + key, "////&.<redacted>/x|&.<redacted>"},
      {"after blank and before tags", "g " + key + " admin", "g &.<redacted> admin"},
      {"mistyped key hidden whole", "&.abc+def!ghi rest", "&.<redacted> rest"},
      {"double quote ends it", "(\"" + key + "\")", "(\"&.<redacted>\")"},
      {"inside a word is no key", "R&.D x&.y", "R&.D x&.y"},
      {"after another key char", "a.&.b", "a.&.b"},
      {"two in a row", key + "," + key, "&.<redacted>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redact_secrets(c.text), c.shown) << c.name;
    EXPECT_EQ(redact_secrets(c.text).find("AbC_~09"), std::string::npos) << c.name;
  }
}

}  // namespace
}  // namespace vusk
