/*
 * Checks the layout of format_error_report: a plain error has no cause section, one cause is
 * unnumbered, and several causes are numbered.
 */
#include "vusk/common/error_report.hpp"

#include <gtest/gtest.h>

namespace vusk {
namespace {

TEST(ErrorReport, FormatsOneNoneOrManyCauses) {
  EXPECT_EQ(format_error_report(Error("plain")), "Error: plain");
  EXPECT_EQ(format_error_report(Error("inner").add_context("outer")),
            "Error: outer\n\nCaused by:\n    inner");
  EXPECT_EQ(format_error_report(Error("root").add_context("middle").add_context("top")),
            "Error: top\n\nCaused by:\n    0: middle\n    1: root");

  Error deep("cause 11");
  for (int i = 10; i >= 0; --i) deep.add_context("cause " + std::to_string(i));
  deep.add_context("top");
  std::string expected = "Error: top\n\nCaused by:";
  // The labels are right-aligned to width two, so 0–9 get four spaces of indent and 10–11 get
  // three.
  for (int i = 0; i <= 11; ++i)
    expected += (i < 10 ? "\n    " : "\n   ") + std::to_string(i) + ": cause " + std::to_string(i);
  EXPECT_EQ(format_error_report(deep), expected);
}

}  // namespace
}  // namespace vusk
