/*
 * Fixes how VuskError renders and converts, and how the helpers parse daemon error text. Tables
 * pair each constructor (connection, response, fatal, packet) with its display text, its
 * ErrorCode, and its conversion to the general Error, whose message must equal to_string. Further
 * tables fix normalize_nested_error_prefix, which removes one leading word of capitals, digits and
 * underscores followed by a colon and a blank, and split_error_parts, which cuts at the first
 * blank. map_connection_error is checked to fold an early end of file into a closed connection.
 */
#include "vusk/client/error.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vusk::client {
namespace {

struct DisplayCase {
  const char* label;
  VuskError error;
  std::string shown;
};

TEST(VuskError, DisplayTexts) {
  // A response's text is its message alone, so the code is not printed twice. A fatal error prints
  // FATAL and its code, and a packet error keeps its message whole after "packet error: ".
  const std::vector<DisplayCase> cases = {
      {"connection", VuskError::connection(IoKind::ConnectionReset, "connection closed"),
       "connection error: connection closed"},
      {"response word once", VuskError::response("NOT_FOUND", "NOT_FOUND: no such packet"),
       "NOT_FOUND: no such packet"},
      {"fatal", VuskError::fatal("INTERNAL", "exchange broke"), "FATAL INTERNAL: exchange broke"},
      {"fatal connect", VuskError::fatal("CONNECT", "no address for nowhere:4777"),
       "FATAL CONNECT: no address for nowhere:4777"},
      {"packet keeps prefix", VuskError::packet("INVALID: kept whole"),
       "packet error: INVALID: kept whole"},
      {"response without message", VuskError::response("HELLO_REQUIRED", ""), "HELLO_REQUIRED: "},
  };
  for (const DisplayCase& c : cases) EXPECT_EQ(c.error.to_string(), c.shown) << c.label;
}

// Callers of the general error branch on its code, so the daemon's word
// must survive the conversion.
TEST(VuskError, GeneralErrorKeepsTheDaemonsCode) {
  // Only response and fatal errors map their word to an ErrorCode. An unknown word, a word inside
  // packet text, and an I/O error all give Unspecified.
  const struct {
    const char* label;
    VuskError error;
    ErrorCode code;
  } cases[] = {
      {"response", VuskError::response("NOT_FOUND", "no such packet"), ErrorCode::NotFound},
      {"fatal", VuskError::fatal("FORBIDDEN", "no"), ErrorCode::Forbidden},
      {"unknown word", VuskError::fatal("CONNECT", "no address"), ErrorCode::Unspecified},
      {"packet naming a word", VuskError::packet("NOT_FOUND x"), ErrorCode::Unspecified},
      {"connection", VuskError::connection(IoKind::TimedOut, "slow"), ErrorCode::Unspecified},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.error_code(), c.code) << c.label;
    const Error general = c.error.to_error();
    EXPECT_EQ(general.code(), c.code) << c.label;
    EXPECT_EQ(general.message(), c.error.to_string()) << c.label;
  }
}

TEST(VuskError, DebugNamesVariantAndFields) {
  EXPECT_EQ(VuskError::response("FORBIDDEN", "no").debug(),
            "Response { code: \"FORBIDDEN\", message: \"no\" }");
  EXPECT_EQ(VuskError::packet("bad").debug(), "Packet(\"bad\")");
}

struct NormalizeCase {
  const char* label;
  std::string in;
  std::string out;
};

TEST(NormalizeNestedErrorPrefix, Table) {
  // The prefix must be a non-empty word of capitals, digits and underscores, then a colon and a
  // blank. Anything else is left untouched, and only one prefix is removed: "NOT_FOUND: NOT_FOUND:
  // x" becomes "NOT_FOUND: x".
  const std::vector<NormalizeCase> cases = {
      {"error word", "NOT_FOUND: hash not recorded", "hash not recorded"},
      {"digits and underscore", "E_42: x", "x"},
      {"word not the code", "FORBIDDEN: ring0 identity required", "ring0 identity required"},
      {"lower-case word", "prefix: WATCH requires coordinate argument",
       "prefix: WATCH requires coordinate argument"},
      {"mixed case", "NotFound: x", "NotFound: x"},
      {"hyphen", "NOT-FOUND: x", "NOT-FOUND: x"},
      {"starts with colon blank", ": x", ": x"},
      {"colon without blank", "NOT_FOUND:x", "NOT_FOUND:x"},
      {"two prefixes lose one", "NOT_FOUND: NOT_FOUND: x", "NOT_FOUND: x"},
      {"no prefix", "plain text", "plain text"},
  };
  for (const NormalizeCase& c : cases) EXPECT_EQ(normalize_nested_error_prefix(c.in), c.out) << c.label;
}

struct SplitCase {
  const char* label;
  std::string text;
  std::string code;
  std::string message;
};

TEST(SplitErrorParts, Table) {
  // The cut is made at the first blank only. "INVALID  word" keeps the second blank in its
  // message, and a leading blank gives an empty code.
  const std::vector<SplitCase> cases = {
      {"code and message", "NOT_FOUND no such packet", "NOT_FOUND", "no such packet"},
      {"no blank", "INTERNAL", "INTERNAL", ""},
      {"two blanks", "INVALID  word", "INVALID", " word"},
      {"leading blank", " x", "", "x"},
      {"empty", "", "", ""},
  };
  for (const SplitCase& c : cases) {
    const internal::ErrorParts parts = internal::split_error_parts(c.text);
    EXPECT_EQ(parts.code, c.code) << c.label;
    EXPECT_EQ(parts.message, c.message) << c.label;
  }
  // A bare code splits into an empty message, and the response still prints a colon and blank
  // after the code.
  const auto bare = internal::split_error_parts("HELLO_REQUIRED");
  EXPECT_EQ(VuskError::response(bare.code, bare.message).to_string(), "HELLO_REQUIRED: ");
}

TEST(MapConnectionError, EndOfFileBecomesConnectionClosed) {
  const VuskError eof =
      internal::map_connection_error(IoError::make(IoKind::UnexpectedEof, "early eof"));
  EXPECT_EQ(eof.to_string(), "connection error: connection closed");
  // The early end of file is reported with the ConnectionReset kind, so a closed connection shows
  // up as a single kind.
  EXPECT_EQ(eof.io().kind, IoKind::ConnectionReset);
  const VuskError refused = internal::map_connection_error(IoError::from_errno(ECONNREFUSED));
  EXPECT_EQ(refused.to_string(), "connection error: Connection refused (os error 111)");
  EXPECT_EQ(internal::connection_closed_error().to_string(), "connection error: connection closed");
}

}  // namespace
}  // namespace vusk::client
