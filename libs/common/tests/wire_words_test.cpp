/*
 * Checks the wire protocol's word tables. Each ErrorCode maps to its word and back, and unknown or
 * differently cased words map to no code. Every command word starts with the same leading mark, is
 * longer than that mark, and differs from every other command word. Each reply prefix is its reply
 * word followed by one blank, and the separate type words are never read as error codes.
 */
#include "vusk/common/wire_words.hpp"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace vusk::wire {
namespace {

TEST(WireWords, ErrorWordsMapBothWays) {
  struct Case {
    ErrorCode code;
    std::string word;
  };
  const Case cases[] = {
      {ErrorCode::Invalid, "INVALID"},
      {ErrorCode::InvalidIdentity, "INVALID_IDENTITY"},
      {ErrorCode::Forbidden, "FORBIDDEN"},
      {ErrorCode::Unauthorized, "UNAUTHORIZED"},
      {ErrorCode::NotFound, "NOT_FOUND"},
      {ErrorCode::TooLarge, "TOO_LARGE"},
      {ErrorCode::HelloRequired, "HELLO_REQUIRED"},
      {ErrorCode::Internal, "INTERNAL"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_word(c.code), c.word);
    // to_wire must give the same word as error_word for each code.
    EXPECT_EQ(to_wire(c.code), c.word);
    EXPECT_EQ(error_code_of(c.word), c.code) << c.word;
  }
  // Unspecified has no word of its own and goes out as INTERNAL, so reading that word back gives
  // Internal.
  EXPECT_EQ(error_word(ErrorCode::Unspecified), "INTERNAL");
  // Matching is exact: lower case, a trailing blank, and a word that only begins with a known one
  // all fail.
  for (const char* other : {"", "invalid", "NOT_FOUND ", "ERROR", "INVALID_COORDINATE_VERSION"}) {
    EXPECT_EQ(error_code_of(other), std::nullopt) << other;
  }
}

TEST(WireWords, CommandWordsAreMarkedAndDistinct) {
  const std::string mark = "\xF0\x9F\x96\xA7";
  std::set<std::string_view> seen;
  for (std::string_view word : command::kAll) {
    ASSERT_TRUE(word.starts_with(mark)) << word;
    // A word made of the mark alone would name no command.
    EXPECT_GT(word.size(), mark.size());
    // insert reports false for a word already seen, so two commands sharing a word fail here.
    EXPECT_TRUE(seen.insert(word).second) << word;
  }
  EXPECT_EQ(command::kGet, mark + "GET");
  EXPECT_EQ(command::kAdd, mark + "ADD");
  EXPECT_EQ(command::kDetach, mark + "DETACH");
  EXPECT_EQ(command::kStreamSub, mark + "STREAM_SUB");
}

TEST(WireWords, ReplyWordsAreReadWithTheirBlank) {
  EXPECT_EQ(reply::kError, "ERROR");
  EXPECT_EQ(reply::kFatal, "FATAL");
  // Each prefix is its reply word plus one blank.
  EXPECT_EQ(reply::kErrorPrefix, std::string(reply::kError) + " ");
  EXPECT_EQ(reply::kFatalPrefix, std::string(reply::kFatal) + " ");
  // Type words of their own: none maps to a code, so none is read as one.
  for (std::string_view word : {kAccessDenied, kTimeout, kFetch}) {
    EXPECT_EQ(error_code_of(word), std::nullopt) << word;
  }
}

}  // namespace
}  // namespace vusk::wire
