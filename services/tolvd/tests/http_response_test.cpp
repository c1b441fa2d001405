/*
 * Tests parse_http_response, which turns the raw bytes of an HTTP/1.x response into status,
 * headers and body or an error, and declared_body_length, which reads the body length announced by
 * a complete head. The cases sit in tables, and describe flattens each result into "status:body"
 * or the error text, so success and failure both compare against one string.
 */
#include "vusk/tolvd/http_response.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vusk::tolvd {
namespace {

struct Case {
  const char* name;
  std::string response;
  std::string expected;  // "<status>:<body>" or the error text
};

// A 404 still comes back as a result, so the status is part of the text, as in "404:nope".
std::string describe(const Result<FetchOnceResult>& r) {
  if (!r) return r.error().message();
  return std::to_string(r->status) + ":" + r->body;
}

// The cases set the framing rules: with neither length nor chunking the body runs to the end; the
// first Content-Length wins, may carry '+', cuts extra bytes and fails if too few arrive; 2^64 is
// out of range. "chunked" anywhere in any Transfer-Encoding header, in any case, beats
// Content-Length. Chunk sizes are hex with optional '+', surrounding spaces and ';' extensions;
// nothing after the zero chunk is read, and a missing zero chunk reads as a missing size. A size
// of ffffffffffffffff followed by two bytes counts as truncated.
TEST(HttpResponse, FramingAndFaults) {
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  const std::string te = ok + "Transfer-Encoding: chunked\r\n\r\n";
  const std::vector<Case> cases = {
      {"read_to_close", ok + "\r\nhello", "200:hello"},
      {"empty_body", ok + "\r\n", "200:"},
      {"not_found_is_a_result", "HTTP/1.0 404 Not Found\r\n\r\nnope", "404:nope"},
      {"content_length_cuts", ok + "Content-Length: 5\r\n\r\n1234567", "200:12345"},
      {"content_length_plus", ok + "content-length: +5\r\n\r\n12345", "200:12345"},
      {"first_content_length_wins", ok + "Content-Length: 2\r\nContent-Length: 4\r\n\r\n1234",
       "200:12"},
      {"content_length_short", ok + "Content-Length: 10\r\n\r\n1234567",
       "response body shorter than Content-Length"},
      {"content_length_bad", ok + "Content-Length: 5x\r\n\r\n12345",
       "invalid Content-Length header"},
      {"content_length_negative", ok + "Content-Length: -1\r\n\r\n",
       "invalid Content-Length header"},
      {"content_length_overflow", ok + "Content-Length: 18446744073709551616\r\n\r\n",
       "invalid Content-Length header"},
      {"chunked_wins_over_length",
       ok + "transfer-encoding: gzip, CHUNKED\r\nContent-Length: 3\r\n\r\n2\r\nab\r\n0\r\n\r\n",
       "200:ab"},
      {"chunked_in_second_header",
       ok + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n", "200:a"},
      {"chunk_extension", te + "1a;ext=1\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\n\r\n",
       "200:abcdefghijklmnopqrstuvwxyz"},
      {"chunk_plus_upper", te + "+1A\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\n\r\n",
       "200:abcdefghijklmnopqrstuvwxyz"},
      {"chunk_trailers_unread", te + "1\r\nx\r\n0\r\nTrailer: junk\x01\r\n", "200:x"},
      {"chunk_zero_only", te + "0\r\n", "200:"},
      {"chunk_padded_size", te + " 2 \r\nab\r\n0\r\n", "200:ab"},
      {"chunk_negative", te + "-1\r\nx\r\n0\r\n", "invalid chunk size value"},
      {"chunk_empty_line", te + "\r\nx\r\n", "invalid chunk size value"},
      {"chunk_not_hex", te + "g\r\nx\r\n", "invalid chunk size value"},
      {"chunk_overflow", te + "10000000000000000\r\n", "invalid chunk size value"},
      {"chunk_size_not_utf8", te + "\xff\r\n", "chunk size is not UTF-8"},
      {"chunk_no_size", te, "invalid chunked body: missing chunk size"},
      {"chunk_no_crlf", te + "5", "invalid chunked body: missing chunk size"},
      {"chunk_no_final_zero", te + "1\r\nx\r\n", "invalid chunked body: missing chunk size"},
      {"chunk_truncated", te + "5\r\nab", "invalid chunked body: truncated chunk"},
      {"chunk_huge_size", te + "ffffffffffffffff\r\nab", "invalid chunked body: truncated chunk"},
      {"chunk_bad_terminator", te + "2\r\nabXY0\r\n",
       "invalid chunked body: missing chunk terminator"},
      {"empty_response", "", "incomplete HTTP response headers"},
      {"head_cut", ok + "A: b\r\n", "incomplete HTTP response headers"},
      {"http2", "HTTP/2.0 200 OK\r\n\r\n", "parse HTTP response: invalid HTTP version"},
      {"two_digit_status", "HTTP/1.1 20 OK\r\n\r\n", "parse HTTP response: invalid response status"},
      {"value_not_utf8", ok + "X: \xff\r\n\r\n", "HTTP header value is not UTF-8"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(parse_http_response(c.response)), c.expected) << c.name;
}

// Only a whole head counts: no Content-Length, chunked transfer, an unparsable or overflowing
// value, or a head without its blank line all give nullopt. The first Content-Length wins, and "
// +7 " reads as 7.
TEST(HttpResponse, DeclaredBodyLength) {
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {ok + "\r\n", std::nullopt},
      {ok + "Content-Length: 12\r\n\r\n", 12},
      {ok + "content-length:  +7 \r\nContent-Length: 9\r\n\r\n", 7},
      {ok + "Content-Length: 12\r\nTransfer-Encoding: chunked\r\n\r\n", std::nullopt},
      {ok + "Content-Length: many\r\n\r\n", std::nullopt},
      {ok + "Content-Length: 99999999999999999999999\r\n\r\n", std::nullopt},
      {ok + "Content-Length: 12\r\n", std::nullopt},  // the head is not whole
  };
  for (const auto& [head, expected] : cases) EXPECT_EQ(declared_body_length(head), expected) << head;
}

// Names keep the case they were sent in, values lose surrounding spaces, and repeated names stay
// separate and in order.
TEST(HttpResponse, HeadersKeepOrderNamesAndTrim) {
  std::string head = "HTTP/1.1 200 OK\r\nSet-Cookie: a\r\nx-Thing:  v  \r\nSet-Cookie: b\r\n";
  const auto r = parse_http_response(head + "\r\n");
  ASSERT_TRUE(r);
  const std::vector<HttpHeader> expected = {{"Set-Cookie", "a"}, {"x-Thing", "v"}, {"Set-Cookie", "b"}};
  EXPECT_EQ(r->headers, expected);
}

// 128 header lines parse; a 129th gives the too-many-headers error.
TEST(HttpResponse, HeaderSlotLimit) {
  std::string head = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < 128; ++i) head += "X: y\r\n";
  EXPECT_TRUE(parse_http_response(head + "\r\n"));
  EXPECT_EQ(describe(parse_http_response(head + "X: y\r\n\r\n")),
            "parse HTTP response: too many headers");
}

}  // namespace
}  // namespace vusk::tolvd
