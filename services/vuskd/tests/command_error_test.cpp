/*
 * Checks how a repository Error becomes a CommandError's wire type and detail, and the exact bytes
 * of an error reply from null_response_bytes.
 */
#include "commands/command_error.hpp"

#include <gtest/gtest.h>

#include "socket/dispatch.hpp"

namespace vusk::vuskd::commands {
namespace {

// Per the table, a known upper-case word at the very start of the message sets the type, even when
// glued to more letters, and the longer of two matching words wins. A word later in the text
// counts for nothing. Without a leading word, the code given at construction decides; TooLarge
// then falls back to the wire::kInternal passed in.
TEST(CommandError, TakesItsTypeFromTheRepositoryError) {
  struct Case {
    const char* name;
    Error error;
    const char* want_type;
  };
  const Case cases[] = {
      {"word glued to a letter", Error("NOT_FOUNDx gone"), "NOT_FOUND"},
      {"longer word first", Error("INVALID_IDENTITY: who"), "INVALID_IDENTITY"},
      {"invalid", Error("INVALID coordinate"), "INVALID"},
      {"forbidden", Error("FORBIDDEN: no read permission"), "FORBIDDEN"},
      {"unauthorized", Error("UNAUTHORIZED not a member"), "UNAUTHORIZED"},
      {"no leading word", Error("Packet not found"), "INTERNAL"},
      {"word later in the text", Error("disk says FORBIDDEN"), "INTERNAL"},
      {"code set where made", Error(ErrorCode::NotFound, "Packet not found"), "NOT_FOUND"},
      {"too large code, no word", Error(ErrorCode::TooLarge, "data too big"), "INTERNAL"},
      {"too large code, word in text", Error(ErrorCode::TooLarge, "INVALID size"), "INVALID"},
      {"internal code, word in text", Error(ErrorCode::Internal, "NOT_FOUND key"), "NOT_FOUND"},
  };
  for (const Case& c : cases) {
    const CommandError e = CommandError::from_repo_error(c.error, wire::kInternal);
    EXPECT_EQ(e.error_type, c.want_type) << c.name;
    // The detail is always the message as it was, leading word included.
    EXPECT_EQ(e.detail, c.error.message()) << c.name;
  }
}

TEST(CommandError, ErrorLineHasOneBlankAfterKindAndTypeAndNoLineFeed) {
  const std::string reply =
      socket::null_response_bytes("ERROR", "NOT_FOUND", "NOT_FOUND: hash not recorded").value();
  // Data-Length 44 is the byte count of the reply line: 6 for "ERROR ", 10 for "NOT_FOUND " and 28
  // for the detail, with nothing after it.
  EXPECT_EQ(reply,
            "\xF0\x9F\x96\xA7: 0.H3\nData-Length: 44\n\nERROR NOT_FOUND NOT_FOUND: hash not "
            "recorded");
}

}  // namespace
}  // namespace vusk::vuskd::commands
