/*
 * Tests the HTTP head parsers for responses and requests on tables of raw bytes. A parse gives an
 * error, an empty optional while more bytes are needed, or a head whose fields go into a
 * caller-given slot array; outcome folds these three into one string. The rows cover version,
 * status, token and line-ending rules, folded lines, control bytes and the slot limit. The field
 * tests check trimming and where the body starts.
 */
#include "vusk/common/http_head.hpp"

#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vusk::http {
namespace {

// Outcome of one parse, flattened for comparison: "complete", "incomplete"
// or the error text.
template <class Head>
std::string outcome(const Result<std::optional<Head>, HeadError>& r) {
  if (!r) return std::string(head_error_text(r.error()));
  return r->has_value() ? "complete" : "incomplete";
}

struct ResponseCase {
  const char* name;
  std::string bytes;
  std::string expected;
  // The limit rows lower this to 2: two headers fit, and a third gives "too many headers".
  std::size_t slots = 8;
};

TEST(HttpHead, ResponseOutcomes) {
  // Lone LF line ends and leading empty lines are accepted, and a CR without LF is refused. A line
  // that starts with a blank or tab is read as a bad header name.
  const std::vector<ResponseCase> cases = {
      {"minimal", "HTTP/1.1 200 OK\r\n\r\n", "complete"},
      {"http10", "HTTP/1.0 404 Not Found\r\nA: b\r\n\r\n", "complete"},
      {"lone_lf_lines", "HTTP/1.1 200 OK\nA: b\n\n", "complete"},
      {"no_reason", "HTTP/1.1 204\r\n\r\n", "complete"},
      {"leading_empty_lines", "\r\n\nHTTP/1.1 200 OK\r\n\r\n", "complete"},
      {"plus_content_length", "HTTP/1.1 200 OK\r\nContent-Length: +5\r\n\r\n", "complete"},
      {"empty", "", "incomplete"},
      {"cut_in_version", "HTT", "incomplete"},
      {"cut_in_headers", "HTTP/1.1 200 OK\r\nA: b\r\n", "incomplete"},
      {"cut_after_cr", "HTTP/1.1 200 OK\r\nA: b\r", "incomplete"},
      {"http2", "HTTP/2.0 200 OK\r\n\r\n", "invalid HTTP version"},
      {"http12", "HTTP/1.2 200 OK\r\n\r\n", "invalid HTTP version"},
      {"lowercase", "http/1.1 200 OK\r\n\r\n", "invalid HTTP version"},
      {"no_blank_after_version", "HTTP/1.1\r\n\r\n", "invalid HTTP version"},
      {"two_digit_status", "HTTP/1.1 20 OK\r\n\r\n", "invalid response status"},
      {"four_digit_status", "HTTP/1.1 2000 OK\r\n\r\n", "invalid response status"},
      {"control_in_reason", "HTTP/1.1 200 O\x01K\r\n\r\n", "invalid response status"},
      {"cr_without_lf", "HTTP/1.1 200 OK\r\nA: b\rC: d\r\n\r\n", "invalid new line"},
      {"cr_at_head_end", "HTTP/1.1 200 OK\r\n\rx", "invalid new line"},
      {"blank_in_name", "HTTP/1.1 200 OK\r\nA B: c\r\n\r\n", "invalid header name"},
      {"empty_name", "HTTP/1.1 200 OK\r\n: c\r\n\r\n", "invalid header name"},
      {"folded_line", "HTTP/1.1 200 OK\r\nA: b\r\n c\r\n\r\n", "invalid header name"},
      {"tab_folded_line", "HTTP/1.1 200 OK\r\nA: b\r\n\tc\r\n\r\n", "invalid header name"},
      {"control_in_value", "HTTP/1.1 200 OK\r\nA: b\x01\r\n\r\n", "invalid header value"},
      {"del_in_value", "HTTP/1.1 200 OK\r\nA: b\x7f\r\n\r\n", "invalid header value"},
      {"too_many", "HTTP/1.1 200 OK\r\nA: 1\r\nB: 2\r\nC: 3\r\n\r\n", "too many headers", 2},
      {"exactly_enough", "HTTP/1.1 200 OK\r\nA: 1\r\nB: 2\r\n\r\n", "complete", 2},
  };
  for (const auto& c : cases) {
    std::vector<HeadField> slots(c.slots);
    EXPECT_EQ(outcome(parse_response_head(c.bytes, slots)), c.expected) << c.name;
  }
}

TEST(HttpHead, ResponseFieldsAreSplitAndTrimmed) {
  // The reason keeps its inner double space, values lose surrounding blanks and tabs, and a value
  // may hold non-ASCII bytes.
  const std::string bytes =
      "HTTP/1.1 301 Moved  Permanently\r\nLocation:  /x \t\r\nEmpty:\r\nTab:\tv\xc3\xa9\r\n\r\nbody";
  std::array<HeadField, 128> slots;
  const auto r = parse_response_head(bytes, slots);
  ASSERT_TRUE(r && r->has_value());
  const ResponseHead& head = **r;
  EXPECT_EQ(head.status, 301);
  EXPECT_EQ(head.minor_version, 1);
  EXPECT_EQ(head.reason, "Moved  Permanently");
  ASSERT_EQ(head.field_count, 3u);
  EXPECT_EQ(slots[0].name, "Location");
  EXPECT_EQ(slots[0].value, "/x");
  EXPECT_EQ(slots[1].name, "Empty");
  EXPECT_EQ(slots[1].value, "");
  EXPECT_EQ(slots[2].value, "v\xc3\xa9");
  // head.size includes the closing blank line, so the bytes after it are the body.
  EXPECT_EQ(bytes.substr(head.size), "body");
}

struct RequestCase {
  const char* name;
  std::string bytes;
  std::string expected;
};

TEST(HttpHead, RequestOutcomes) {
  // The method must be a non-empty token, exactly one blank separates the parts, and bytes after
  // the version count as a bad new line.
  const std::vector<RequestCase> cases = {
      {"get", "GET /a?b HTTP/1.1\r\nHost: h\r\n\r\n", "complete"},
      {"lf_only", "HEAD / HTTP/1.0\n\n", "complete"},
      {"cut", "GET /a HTTP/1.1\r\nHost", "incomplete"},
      {"empty_method", " / HTTP/1.1\r\n\r\n", "invalid token"},
      {"bad_method_byte", "G(T / HTTP/1.1\r\n\r\n", "invalid token"},
      {"two_blanks", "GET  / HTTP/1.1\r\n\r\n", "invalid token"},
      {"control_in_target", "GET /\x01 HTTP/1.1\r\n\r\n", "invalid token"},
      {"http2", "GET / HTTP/2.0\r\n\r\n", "invalid HTTP version"},
      {"junk_after_version", "GET / HTTP/1.1x\r\n\r\n", "invalid new line"},
      {"bad_field", "GET / HTTP/1.1\r\nA B: c\r\n\r\n", "invalid header name"},
  };
  for (const auto& c : cases) {
    std::array<HeadField, 64> slots;
    EXPECT_EQ(outcome(parse_request_head(c.bytes, slots)), c.expected) << c.name;
  }
  std::array<HeadField, 64> slots;
  const auto r = parse_request_head("GET /p HTTP/1.0\r\nHost: h:1\r\n\r\n", slots);
  ASSERT_TRUE(r && r->has_value());
  EXPECT_EQ((*r)->method, "GET");
  EXPECT_EQ((*r)->target, "/p");
  EXPECT_EQ((*r)->minor_version, 0);
  // Only the first colon splits name from value, so the port stays in the value.
  EXPECT_EQ(slots[0].value, "h:1");
}

TEST(HttpHead, RequestSlotLimit) {
  std::string bytes = "GET / HTTP/1.1\r\n";
  // 65 fields for 64 slots, one more than fits.
  for (int i = 0; i < 65; ++i) bytes += "X: y\r\n";
  bytes += "\r\n";
  std::array<HeadField, 64> slots;
  EXPECT_EQ(outcome(parse_request_head(bytes, slots)), "too many headers");
}

}  // namespace
}  // namespace vusk::http
