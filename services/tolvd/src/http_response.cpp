/*
 * Reads a raw HTTP response into its status, trimmed headers and decoded body. tokenize runs
 * http::parse_response_head into a fixed array of field slots, and finish applies the framing. A
 * chunked body is decoded in place, a Content-Length body is cut to its length, and otherwise
 * everything after the head is the body. Three entry points feed finish: the whole response, a
 * head plus a separate body, or a head plus only a count of received body bytes.
 * declared_body_length and find_head_end let a reader decide how much to read before parsing.
 */
#include "vusk/tolvd/http_response.hpp"

#include <array>
#include <cstring>
#include <optional>

#include "vusk/common/decimal.hpp"
#include "vusk/common/fail.hpp"
#include "vusk/common/http_head.hpp"
#include "vusk/common/utf8.hpp"
#include "vusk/common/white_space.hpp"
#include "vusk/tolvd/limits.hpp"

namespace vusk::tolvd {
namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool equals_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// Scans a comma-separated list, trimming each item, so "gzip, Chunked" matches. When no comma is
// left, substr takes the rest.
bool lists_chunked(std::string_view value) {
  while (true) {
    const std::size_t comma = value.find(',');
    if (equals_ignore_case(trim_white_space(value.substr(0, comma)), "chunked")) return true;
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

// Hex digits with an optional "+", fitting 64 bits.
std::optional<std::uint64_t> parse_hex(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    // Another digit would shift a value above this limit out of 64 bits, so the text is refused.
    // Leading zeros keep value at 0 and never trip it.
    if (value > (UINT64_MAX >> 4)) return std::nullopt;
    value = (value << 4) | digit;
  }
  return value;
}

}  // namespace

// Decoding compacts each chunk's data to the front of buffer, writing over the head bytes before
// start. write never passes read, and memmove handles the overlap. The final resize discards
// everything after the zero-size chunk, trailers included.
Result<void> decode_chunked_in_place(std::string& buffer, std::size_t start) {
  std::size_t read = start;
  std::size_t write = 0;
  for (;;) {
    const std::string_view rest = std::string_view(buffer).substr(read);
    const std::size_t crlf = rest.size() < 2 ? std::string_view::npos : rest.find("\r\n");
    if (crlf == std::string_view::npos) return fail("invalid chunked body: missing chunk size");
    std::string_view line = rest.substr(0, crlf);
    // Chunk extensions after ';' are ignored.
    line = line.substr(0, line.find(';'));
    if (!is_valid_utf8(line)) return fail("chunk size is not UTF-8");
    const auto size = parse_hex(trim_white_space(line));
    if (!size) return fail("invalid chunk size value");
    if (*size == 0) break;
    const std::size_t data_at = read + crlf + 2;
    const std::size_t available = buffer.size() - data_at;
    // The chunk must be followed by at least two more bytes for its CRLF. For example, size 5 with
    // 6 bytes available fails.
    if (*size > available || available - *size < 2) {
      return fail("invalid chunked body: truncated chunk");
    }
    const auto n = static_cast<std::size_t>(*size);
    std::memmove(buffer.data() + write, buffer.data() + data_at, n);
    write += n;
    if (buffer.compare(data_at + n, 2, "\r\n") != 0) {
      return fail("invalid chunked body: missing chunk terminator");
    }
    read = data_at + n + 2;
  }
  buffer.resize(write);
  return {};
}

namespace {

// Tokenizes the head at the start of `bytes` into `slots`.
Result<http::ResponseHead> tokenize(std::string_view bytes,
                                    std::array<http::HeadField, kMaxResponseFields>& slots) {
  const auto head = http::parse_response_head(bytes, slots);
  if (!head) return fail("parse HTTP response: {}", http::head_error_text(head.error()));
  // The parser gives an error for a bad head and an empty value for a head not yet complete, so
  // the two cases get different messages.
  if (!head->has_value()) return fail("incomplete HTTP response headers");
  return **head;
}

// Status, headers and framing from a tokenized head; `body` holds the bytes
// after the head from `body_start` on and becomes the decoded body.
// `unkept` more bytes arrived after those and were not kept: they count
// toward a Content-Length only, and the body is what was kept.
Result<FetchOnceResult> finish(const http::ResponseHead& h,
                               const std::array<http::HeadField, kMaxResponseFields>& slots,
                               std::string body, std::size_t body_start,
                               std::uint64_t unkept = 0) {
  FetchOnceResult out;
  out.status = h.status;
  out.headers.reserve(h.field_count);
  bool chunked = false;
  const http::HeadField* content_length = nullptr;
  for (std::size_t i = 0; i < h.field_count; ++i) {
    const http::HeadField& f = slots[i];
    if (!is_valid_utf8(f.value)) return fail("HTTP header value is not UTF-8");
    out.headers.push_back({std::string(f.name), std::string(trim_white_space(f.value))});
    // Chunked framing takes precedence over Content-Length, because it is tested first below.
    if (equals_ignore_case(f.name, "transfer-encoding") && lists_chunked(f.value)) chunked = true;
    // Only the first Content-Length counts.
    if (content_length == nullptr && equals_ignore_case(f.name, "content-length")) {
      content_length = &f;
    }
  }
  if (chunked) {
    VUSK_TRY(decode_chunked_in_place(body, body_start));
  } else if (content_length != nullptr) {
    const auto length = parse_decimal<std::uint64_t>(trim_white_space(content_length->value));
    if (!length) return fail("invalid Content-Length header");
    // Example: body_start 100, 150 bytes buffered and Content-Length 40 pass the check and keep 40
    // bytes; Content-Length 60 fails.
    if (body.size() - body_start + unkept < *length) {
      return fail("response body shorter than Content-Length");
    }
    body.erase(0, body_start);
    // When bytes went unkept, the kept part is not cut to the declared length and stays as it is.
    if (unkept == 0) body.resize(static_cast<std::size_t>(*length));
  } else {
    body.erase(0, body_start);
  }
  out.body = std::move(body);
  return out;
}

}  // namespace

Result<FetchOnceResult> parse_http_response(std::string response) {
  std::array<http::HeadField, kMaxResponseFields> slots;
  VUSK_ASSIGN_OR_RETURN(const http::ResponseHead head, tokenize(response, slots));
  // The slots view `response`; the head is copied out before the buffer
  // becomes the body.
  const std::string head_bytes = response.substr(0, head.size);
  // Tokenizing again re-points the slots into head_bytes, which stays intact while response is
  // moved and rewritten.
  VUSK_ASSIGN_OR_RETURN(const http::ResponseHead again, tokenize(head_bytes, slots));
  return finish(again, slots, std::move(response), head.size);
}

Result<FetchOnceResult> parse_http_response_parts(std::string_view head_bytes, std::string body) {
  std::array<http::HeadField, kMaxResponseFields> slots;
  VUSK_ASSIGN_OR_RETURN(const http::ResponseHead head, tokenize(head_bytes, slots));
  return finish(head, slots, std::move(body), 0);
}

Result<FetchOnceResult> parse_http_response_unkept(std::string_view head_bytes,
                                                   std::uint64_t received) {
  std::array<http::HeadField, kMaxResponseFields> slots;
  VUSK_ASSIGN_OR_RETURN(const http::ResponseHead head, tokenize(head_bytes, slots));
  // received counts body bytes that arrived but were not kept; the body itself is empty.
  return finish(head, slots, std::string(), 0, received);
}

// Gives the first Content-Length of a complete head. It gives nothing for a chunked, incomplete or
// bad head, or for an unreadable length.
std::optional<std::uint64_t> declared_body_length(std::string_view head_bytes) {
  std::array<http::HeadField, kMaxResponseFields> slots;
  const auto head = http::parse_response_head(head_bytes, slots);
  if (!head || !head->has_value()) return std::nullopt;
  std::optional<std::uint64_t> length;
  for (std::size_t i = 0; i < (*head)->field_count; ++i) {
    const http::HeadField& f = slots[i];
    if (equals_ignore_case(f.name, "transfer-encoding") && lists_chunked(f.value)) {
      return std::nullopt;
    }
    if (!length && equals_ignore_case(f.name, "content-length")) {
      const auto parsed = parse_decimal<std::uint64_t>(trim_white_space(f.value));
      if (!parsed) return std::nullopt;
      length = *parsed;
    }
  }
  return length;
}

std::optional<std::size_t> find_head_end(std::string_view bytes) {
  // A cheap check for an LF followed by an empty line skips the full parse while the head is
  // plainly unfinished.
  if (bytes.find("\n\n") == std::string_view::npos &&
      bytes.find("\n\r\n") == std::string_view::npos) {
    return std::nullopt;
  }
  std::array<http::HeadField, kMaxResponseFields> slots;
  const auto head = http::parse_response_head(bytes, slots);
  if (!head || !head->has_value()) return std::nullopt;
  return (*head)->size;
}

}  // namespace vusk::tolvd
