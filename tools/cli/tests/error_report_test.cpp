/*
 * Checks format_tool_error_report. A lone error prints on one line, and a single cause prints
 * unnumbered under "Caused by:". Several causes are numbered from 0 with the numbers
 * right-aligned.
 */
#include "vusk/cli/error_report.hpp"

#include <gtest/gtest.h>

namespace vusk::cli {
namespace {

TEST(ToolErrorReport, NumbersSeveralCausesRightAligned) {
  EXPECT_EQ(format_tool_error_report(Error("plain")), "Error: plain");
  EXPECT_EQ(format_tool_error_report(Error("inner").add_context("outer")),
            "Error: outer\n\nCaused by:\n    inner");
  Error deep("cause 11");
  for (int i = 10; i >= 0; --i) deep.add_context("cause " + std::to_string(i));
  deep.add_context("top");
  std::string expected = "Error: top\n\nCaused by:";
  for (int i = 0; i <= 11; ++i) {
    // With twelve causes, one-digit numbers get four spaces and two-digit numbers three, so the
    // colons line up.
    expected += (i < 10 ? "\n    " : "\n   ") + std::to_string(i) + ": cause " + std::to_string(i);
  }
  EXPECT_EQ(format_tool_error_report(deep), expected);
}

}  // namespace
}  // namespace vusk::cli
