/*
 * Checks both text forms of each Vsb3Error kind, that a default-made error is InvalidSecretKey,
 * and that an empty Vsb3Result<void> holds success. It also checks that a Vsb3Error passed through
 * VUSK_ASSIGN_OR_RETURN or Unexpected into a common Result keeps its display form as the innermost
 * cause, under any context added on top.
 */
#include "vusk/vsb3/vsb3_error.hpp"

#include <gtest/gtest.h>

namespace vusk::vsb3 {
namespace {

TEST(Vsb3Error, DisplayAndDiagnosticForms) {
  struct Case {
    Vsb3Error error;
    const char* display;
    const char* debug;
  };
  // The last case shows that only the debug form escapes quotes in the message, with a backslash
  // before each; the display form copies the message as it is.
  const Case cases[] = {
      {Vsb3Error::invalid_secret_key(), "Invalid secret key", "InvalidSecretKey"},
      {Vsb3Error::invalid_input_size("Invalid B64A length"),
       "Invalid input size: Invalid B64A length", "InvalidInputSize(\"Invalid B64A length\")"},
      {Vsb3Error::cryptographic_error("k0 == 0"), "Cryptographic error: k0 == 0",
       "CryptographicError(\"k0 == 0\")"},
      {Vsb3Error::invalid_input_size("a \"quoted\" text"),
       "Invalid input size: a \"quoted\" text", "InvalidInputSize(\"a \\\"quoted\\\" text\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(c.error.debug_string(), c.debug);
  }
}

TEST(Vsb3Error, DefaultIsInvalidSecretKey) {
  EXPECT_EQ(Vsb3Error().kind(), Vsb3Error::Kind::InvalidSecretKey);
  Vsb3Result<void> ok;
  EXPECT_TRUE(ok.has_value());
}

Vsb3Result<int> failing() { return Unexpected(Vsb3Error::cryptographic_error("Invalid challenge")); }

Result<int> caller() {
  // The early return leaves a function whose Result has the common error type, so the macro
  // performs the conversion that the next test checks.
  VUSK_ASSIGN_OR_RETURN(int value, failing());
  return value;
}

TEST(Vsb3Error, ConvertsIntoCommonErrorWithDisplayFormInnermost) {
  // The context becomes the outer message, and the Vsb3Error's display text stays as the root
  // cause.
  Result<int> result = std::move(caller()).context("signing the manifest");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "signing the manifest");
  EXPECT_EQ(result.error().root_cause(), "Cryptographic error: Invalid challenge");

  Result<void> direct = Unexpected(Vsb3Error::invalid_secret_key());
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(direct.error().root_cause(), "Invalid secret key");
}

}  // namespace
}  // namespace vusk::vsb3
