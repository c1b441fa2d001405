#pragma once
// A whole HTTP/1 response, as read until the server closed, taken apart
// into status, headers and body. Pure; no I/O.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vusk/common/result.hpp"

namespace vusk::tolvd {

struct HttpHeader {
  std::string name;   // as the server wrote it
  std::string value;  // trimmed of white space at both ends
  bool operator==(const HttpHeader&) const = default;
};

struct FetchOnceResult {
  std::uint16_t status = 0;
  std::vector<HttpHeader> headers;  // in response order, duplicates kept
  std::string body;                 // after transfer decoding
};

// Takes the response's buffer and hands it back as the body, so the body
// is never copied. Fails, in check order, with "parse HTTP response: {}"
// (the head tokenizer's text; at most 128 header lines), "incomplete HTTP
// response headers", "HTTP header value is not UTF-8", then the framing
// faults: chunked (a transfer-encoding item "chunked", any case) before
// the first Content-Length ("invalid Content-Length header", "response
// body shorter than Content-Length"), else everything after the head.
Result<FetchOnceResult> parse_http_response(std::string response);

// The same for a response already cut after its head: `head` ends with the
// head's empty line and `body` holds every byte after it. Same checks,
// same texts; the body is never moved within memory.
Result<FetchOnceResult> parse_http_response_parts(std::string_view head, std::string body);

// The same for a response whose `received` body bytes were not kept (only
// hashed as they arrived): same checks, same texts; the body is empty.
Result<FetchOnceResult> parse_http_response_unkept(std::string_view head, std::uint64_t received);

// Where the head of a response that begins `bytes` ends, once the bytes
// hold it whole; nothing while they do not, or when the head is malformed
// (the full parse then reports why).
std::optional<std::size_t> find_head_end(std::string_view bytes);

// The body length a whole head announces, as the full parse would take
// it: its first Content-Length, unless a chunked transfer coding comes
// first; nothing when there is none or it is invalid. Only a size hint:
// the peer may send fewer bytes or more.
std::optional<std::uint64_t> declared_body_length(std::string_view head);

// Decodes the chunked body that starts at `start` of `buffer`, in place:
// on success `buffer` holds the body alone. Size lines may carry a "+" and
// an extension (dropped); decoding stops at size 0, trailers unread.
// Fails with "invalid chunked body: missing chunk size", "chunk size is
// not UTF-8", "invalid chunk size value", "invalid chunked body: truncated
// chunk", "invalid chunked body: missing chunk terminator".
Result<void> decode_chunked_in_place(std::string& buffer, std::size_t start);

}  // namespace vusk::tolvd
