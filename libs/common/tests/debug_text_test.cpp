#include "vusk/common/debug_text.hpp"
#include "vusk/common/white_space.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vusk {
namespace {

TEST(DebugQuoted, Table) {
  struct Case {
    std::string name, text, shown;
  };
  const std::vector<Case> cases = {
      {"empty", "", R"("")"},
      {"blanks kept", "  a b ", R"("  a b ")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"named escapes", std::string("\t\n\r\0", 4), R"("\t\n\r\0")"},
      {"other controls", "\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
      {"C1 control", "\xC2\x85", R"("\u{85}")"},
      {"printable non-ASCII kept", "\xF0\x9F\x96\xA7x", "\"\xF0\x9F\x96\xA7x\""},
      {"invalid byte replaced", "a\xFF", "\"a\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(debug_quoted(c.text), c.shown);
  }
  EXPECT_EQ(debug_list(std::vector<std::string>{"vuskd", "--path", "a\"b"}),
            R"(["vuskd", "--path", "a\"b"])");
  EXPECT_EQ(debug_list(std::vector<std::string>{}), "[]");
}

TEST(TrimWhiteSpace, Table) {
  struct Case {
    std::string name, text, trimmed;
  };
  const std::vector<Case> cases = {
      {"empty", "", ""},
      {"only blanks", " \t\n\r\v\f", ""},
      {"inner blanks kept", "  a b  ", "a b"},
      {"Unicode white space", "\xE2\x80\x83x\xC2\xA0\xE3\x80\x80", "x"},
      {"next line", "\xC2\x85x", "x"},
      {"zero width space is no white space", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},
      {"overlong blank is no white space", "\xC0\xA0x", "\xC0\xA0x"},
      {"invalid lead byte", "\xF8\x80\x80\xA0", "\xF8\x80\x80\xA0"},
      {"truncated sequence", "x \xE2\x80", "x \xE2\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trim_white_space(c.text), c.trimmed);
  }
}

}  // namespace
}  // namespace vusk
