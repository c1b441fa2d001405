// The line diff and its unified rendering, by example texts.

#include <gtest/gtest.h>

#include <string>

#include "vusk/cli/diff.hpp"

namespace vusk::cli {
namespace {

struct UnifiedCase {
  const char* name;
  std::string a;
  std::string b;
  // The expected text excludes the "--- a/" and "+++ b/" header lines, which the loop adds.
  std::string hunks;  // output after the two header lines
};

std::string ten_lines(const char* first, const char* sixth) {
  std::string out;
  for (int i = 1; i <= 10; ++i) {
    out += i == 1 ? first : i == 6 ? sixth : std::to_string(i);
    out += '\n';
  }
  return out;
}

TEST(LineDiff, UnifiedHunks) {
  const UnifiedCase cases[] = {
      {"final_lf_added", "x", "x\n", "@@ -1,1 +1,2 @@\n x\n+\n"},
      {"line_changed", "x\ny\n", "x\nz\n", "@@ -1,3 +1,3 @@\n x\n-y\n+z\n \n"},
      {"cr_before_lf_only", "a\r\nb\r\n", "a\nb\n", ""},
      {"empty_first", "", "q", "@@ -1,0 +1,1 @@\n+q\n"},
      {"identical", "a\nb\n", "a\nb\n", ""},
      {"four_common_between_changes", ten_lines("1", "6"), ten_lines("one", "six"),
       "@@ -1,4 +1,4 @@\n-1\n+one\n 2\n 3\n 4\n"
       "@@ -3,7 +3,7 @@\n 3\n 4\n 5\n-6\n+six\n 7\n 8\n 9\n"},
      {"left_before_right", "p\na\nb\nq", "p\nc\nq", "@@ -1,4 +1,3 @@\n p\n-a\n-b\n+c\n q\n"},
      {"emptied", "a\nb\n", "", "@@ -1,3 +1,0 @@\n-a\n-b\n-\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = diff::unified("r1", "r2", c.a, c.b);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, "--- a/r1\n+++ b/r2\n" + c.hunks);
  }
}

TEST(LineDiff, ScriptOfFinalLineEnd) {
  // "x" against "x\n" gives the common line "x", then an empty line present only on the right.
  auto script = diff::lines("x", "x\n");
  ASSERT_TRUE(script.has_value());
  ASSERT_EQ(script->size(), 2u);
  EXPECT_EQ((*script)[0].op, diff::Op::Both);
  EXPECT_EQ((*script)[0].left, "x");
  EXPECT_EQ((*script)[1].op, diff::Op::Right);
  EXPECT_EQ((*script)[1].right, "");
}

TEST(LineDiff, OversizedTableFailsBeforeAllocating) {
  // 9000 x 9000 distinct changed lines need more cells than allowed.
  std::string a;
  std::string b;
  for (int i = 0; i < 9000; ++i) {
    a += "a" + std::to_string(i) + "\n";
    b += "b" + std::to_string(i) + "\n";
  }
  // Nine thousand lines on each side with no shared prefix or suffix exceed the table limit, and
  // the error mentions "too different".
  auto script = diff::lines(a, b);
  ASSERT_FALSE(script.has_value());
  EXPECT_TRUE(script.error().mentions("too different"));
  // A shared prefix and suffix keep the table small.
  std::string c = a;
  // Only the first line differs, so trimming the shared suffix leaves a small table and the diff
  // succeeds.
  c[0] = 'z';
  EXPECT_TRUE(diff::lines(a, c).has_value());
}

}  // namespace
}  // namespace vusk::cli
