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
}

}  // namespace
}  // namespace vusk
