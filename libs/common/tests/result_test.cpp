/*
 * Tests Result and Error: values and errors passing up through VUSK_ASSIGN_OR_RETURN, context
 * wrapped around a cause, move-only values, and error codes kept through context and mapped to and
 * from wire words. parse_digit, sum_digits and check_even form a three-level chain, so an error
 * from the bottom is seen with the context added in the middle.
 */
#include "vusk/common/result.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "vusk/common/fail.hpp"

namespace vusk {
namespace {

Result<int> parse_digit(char c) {
  if (c < '0' || c > '9') return fail("not a digit: '{}'", c);
  return c - '0';
}

Result<int> sum_digits(std::string_view text) {
  int sum = 0;
  for (char c : text) {
    // On an error the macro returns it from sum_digits at once, so the later digits are not read.
    VUSK_ASSIGN_OR_RETURN(int d, parse_digit(c));
    sum += d;
  }
  return sum;
}

Result<void> check_even(std::string_view text) {
  // context wraps only an error; a value passes through untouched.
  VUSK_ASSIGN_OR_RETURN(int sum, sum_digits(text).context("summing"));
  if (sum % 2) return fail("odd sum {}", sum);
  return {};
}

TEST(Result, ValuesAndErrorsPropagateWithContext) {
  EXPECT_EQ(*sum_digits("123"), 6);
  EXPECT_TRUE(check_even("13"));
  EXPECT_EQ(check_even("12").error().message(), "odd sum 3");

  auto r = check_even("1x");
  ASSERT_FALSE(r);
  // message is the outermost layer, root_cause the innermost, and full joins the layers with ": ".
  EXPECT_EQ(r.error().message(), "summing");
  EXPECT_EQ(r.error().root_cause(), "not a digit: 'x'");
  EXPECT_EQ(r.error().full(), "summing: not a digit: 'x'");
  EXPECT_TRUE(r.error().mentions("digit"));
}

TEST(Result, HoldsMoveOnlyValuesAndConvertsErrorTypes) {
  struct Small { std::string text; };
  struct Converts {
    operator Error() const { return Error("converted"); }
  };
  Result<std::unique_ptr<int>> p = std::make_unique<int>(7);
  EXPECT_EQ(**p, 7);
  // Moving out of the rvalue Result hands over the unique_ptr, which cannot be copied.
  std::unique_ptr<int> taken = std::move(p).value();
  EXPECT_EQ(*taken, 7);

  // Unexpected accepts any type that converts to Error.
  Result<Small> e = Unexpected(Converts{});
  EXPECT_EQ(e.error().message(), "converted");
  EXPECT_EQ(e.value_or(Small{"fallback"}).text, "fallback");
}

TEST(Error, CodesAreSetWhereMadeAndKeptThroughContext) {
  struct Case {
    const char* name;
    Error error;
    ErrorCode code;
    std::string_view wire;
    std::string full;
  };
  // An error with no code reports Unspecified yet has the wire word INTERNAL, like Internal
  // itself. Context on an empty message still adds the ": " separator.
  const Case cases[] = {
      {"plain text", Error("x"), ErrorCode::Unspecified, "INTERNAL", "x"},
      {"empty", Error(), ErrorCode::Unspecified, "INTERNAL", ""},
      {"formatted with code", fail(ErrorCode::NotFound, "Packet not found: {}", 7).error(),
       ErrorCode::NotFound, "NOT_FOUND", "Packet not found: 7"},
      {"code kept under context", Error(ErrorCode::TooLarge, "big").add_context("reading"),
       ErrorCode::TooLarge, "TOO_LARGE", "reading: big"},
      {"code set later", Error("bad").set_code(ErrorCode::Invalid), ErrorCode::Invalid, "INVALID",
       "bad"},
      {"context on an empty error", Error().add_context("outer"), ErrorCode::Unspecified,
       "INTERNAL", "outer: "},
      {"identity", Error(ErrorCode::InvalidIdentity, "i"), ErrorCode::InvalidIdentity,
       "INVALID_IDENTITY", "i"},
      {"forbidden", Error(ErrorCode::Forbidden, "f"), ErrorCode::Forbidden, "FORBIDDEN", "f"},
      {"unauthorized", Error(ErrorCode::Unauthorized, "u"), ErrorCode::Unauthorized,
       "UNAUTHORIZED", "u"},
      {"hello", Error(ErrorCode::HelloRequired, "h"), ErrorCode::HelloRequired, "HELLO_REQUIRED",
       "h"},
      {"internal", Error(ErrorCode::Internal, "n"), ErrorCode::Internal, "INTERNAL", "n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every check runs on a copy, so the code must survive copying.
    const Error copy = c.error;
    EXPECT_EQ(copy.code(), c.code);
    EXPECT_EQ(to_wire(copy.code()), c.wire);
    EXPECT_EQ(copy.full(), c.full);
    EXPECT_EQ(copy.chain().front(), copy.message());
  }
  // code_or gives the fallback only when no code was set.
  EXPECT_EQ(Error("x").code_or(ErrorCode::NotFound), ErrorCode::NotFound);
  EXPECT_EQ(Error(ErrorCode::Forbidden, "x").code_or(ErrorCode::NotFound), ErrorCode::Forbidden);
}

TEST(Error, WireWordsReadBackAsTheirCodes) {
  for (const ErrorCode code :
       {ErrorCode::Invalid, ErrorCode::InvalidIdentity, ErrorCode::Forbidden,
        ErrorCode::Unauthorized, ErrorCode::NotFound, ErrorCode::TooLarge,
        ErrorCode::HelloRequired, ErrorCode::Internal}) {
    EXPECT_EQ(code_from_wire(to_wire(code)), code) << to_wire(code);
  }
  // Lookup is exact: a wrong case, a trailing blank or an unknown word all read back as
  // Unspecified.
  for (const std::string_view word : {"", "CONNECT", "not_found", "NOT_FOUND ", "TAI_IN_FUTURE"}) {
    EXPECT_EQ(code_from_wire(word), ErrorCode::Unspecified) << word;
  }
}

}  // namespace
}  // namespace vusk
