#pragma once
// HTTP/1 heads: a small tokenizer for the status line (or request line)
// and the header fields that follow, up to the empty line. It splits and
// checks syntax only; what Content-Length or Transfer-Encoding mean is the
// caller's business. Names and values are views into the caller's bytes.
//
// Accepted:
//   - empty lines before the first line are skipped;
//   - a line ends with CR LF or with a lone LF;
//   - version "HTTP/1.0" or "HTTP/1.1";
//   - response: version, one blank, three digits, then nothing or a blank
//     and a reason (tab, visible ASCII and bytes from 0x80);
//   - request: a token, one blank, a target of visible bytes, one blank,
//     the version, the line end;
//   - field: a token name, ":", optional blanks and tabs, a value of tab,
//     visible ASCII and bytes from 0x80; blanks and tabs at its end are cut.
//
// Refusals, as the first fault met reading left to right:
//   "invalid HTTP version"     version other than HTTP/1.0 or 1.1
//   "invalid response status"  code not three digits, control byte in reason
//   "invalid new line"         CR not followed by LF
//   "invalid header name"      empty name, non-token byte before ":", line
//                              starting with a blank or tab
//   "invalid header value"     control byte other than tab in a value
//   "invalid token"            malformed request line
//   "too many headers"         more field lines than slots
// Bytes that end before the empty line, without a fault so far, are
// incomplete (no value, no error): the caller reads more.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "vusk/common/result.hpp"

namespace vusk::http {

struct HeadField {
  std::string_view name;
  std::string_view value;
};

enum class HeadError : std::uint8_t {
  InvalidVersion,
  InvalidStatus,
  InvalidNewLine,
  InvalidHeaderName,
  InvalidHeaderValue,
  InvalidToken,
  TooManyHeaders,
};

// The texts in the table above.
std::string_view head_error_text(HeadError error);

struct ResponseHead {
  std::uint8_t minor_version = 0;  // 0 or 1
  std::uint16_t status = 0;        // three digits as written
  std::string_view reason;
  std::size_t field_count = 0;     // fields written to the front of the slots
  std::size_t size = 0;            // bytes of the head, empty line included
};

struct RequestHead {
  std::string_view method;
  std::string_view target;
  std::uint8_t minor_version = 0;
  std::size_t field_count = 0;
  std::size_t size = 0;
};

// The head at the start of `bytes`, its fields written to `slots` (the
// count of slots is the field limit). Nothing while incomplete.
Result<std::optional<ResponseHead>, HeadError> parse_response_head(std::string_view bytes,
                                                                   std::span<HeadField> slots);
Result<std::optional<RequestHead>, HeadError> parse_request_head(std::string_view bytes,
                                                                 std::span<HeadField> slots);

}  // namespace vusk::http
