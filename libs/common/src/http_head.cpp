/*
 * Parses the head of an HTTP/1.0 or 1.1 request or response from a byte buffer that may still be
 * arriving. A Cursor walks the bytes, and each step helper returns an Outcome: Ok, Partial (input
 * ended first) or Fault with a HeadError. The public parsers map Partial to an empty optional
 * ("read more and retry") and Fault to an error. On success, size is the number of bytes consumed
 * through the blank line, and the method, target, reason, names and values are views into the
 * caller's bytes and slots.
 */
#include "vusk/common/http_head.hpp"

namespace vusk::http {
namespace {

// A step that may need more bytes: Partial means the input ended first.
enum class Step : std::uint8_t { Ok, Partial, Fault };

// Letters, digits and the listed punctuation are allowed in header names and methods; everything
// else, including blanks and ':', is not.
bool is_token_byte(unsigned char b) {
  if ((b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z')) return true;
  switch (b) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

// Tab and every byte from space upward except DEL are allowed, so bytes at or above 0x80 pass.
bool is_value_byte(unsigned char b) { return b == '\t' || (b >= 0x20 && b != 0x7F); }
// Any byte above space except DEL, so a target can hold no blank or control byte.
bool is_target_byte(unsigned char b) { return b > 0x20 && b != 0x7F; }

// peek and take do no bounds check. Every caller tests at_end() first.
class Cursor {
 public:
  explicit Cursor(std::string_view bytes) : bytes_(bytes) {}
  bool at_end() const { return pos_ >= bytes_.size(); }
  unsigned char peek() const { return static_cast<unsigned char>(bytes_[pos_]); }
  unsigned char take() { return static_cast<unsigned char>(bytes_[pos_++]); }
  std::size_t pos() const { return pos_; }
  std::string_view slice(std::size_t from, std::size_t to) const {
    return bytes_.substr(from, to - from);
  }

 private:
  std::string_view bytes_;
  std::size_t pos_ = 0;
};

struct Outcome {
  Step step = Step::Ok;
  // Read only when step is Fault.
  HeadError error = HeadError::InvalidToken;
};
constexpr Outcome kOk{Step::Ok, {}};
constexpr Outcome kPartial{Step::Partial, {}};
constexpr Outcome fault(HeadError e) { return {Step::Fault, e}; }

// Empty lines before the start line are skipped. Input made only of newlines, or ending in a lone
// CR, is Partial. A CR followed by anything but LF is a Fault.
Outcome skip_empty_lines(Cursor& c) {
  while (!c.at_end()) {
    const unsigned char b = c.peek();
    if (b == '\n') {
      c.take();
    } else if (b == '\r') {
      c.take();
      if (c.at_end()) return kPartial;
      if (c.take() != '\n') return fault(HeadError::InvalidNewLine);
    } else {
      return kOk;
    }
  }
  return kPartial;
}

// Accepts exactly "HTTP/1." followed by '0' or '1'. minor is written only on success.
Outcome parse_version(Cursor& c, std::uint8_t& minor) {
  static constexpr std::string_view kPrefix = "HTTP/1.";
  for (const char expected : kPrefix) {
    if (c.at_end()) return kPartial;
    if (c.take() != static_cast<unsigned char>(expected)) return fault(HeadError::InvalidVersion);
  }
  if (c.at_end()) return kPartial;
  const unsigned char d = c.take();
  if (d != '0' && d != '1') return fault(HeadError::InvalidVersion);
  minor = static_cast<std::uint8_t>(d - '0');
  return kOk;
}

// CR LF or LF, else `error`.
Outcome line_end(Cursor& c, unsigned char first, HeadError error) {
  // first is the byte the caller has already taken, so a bare LF ends the line at once.
  if (first == '\n') return kOk;
  if (first != '\r') return fault(error);
  if (c.at_end()) return kPartial;
  if (c.take() != '\n') return fault(HeadError::InvalidNewLine);
  return kOk;
}

// Loops until the empty line that ends the head. TooManyHeaders is raised only when another field
// begins while every slot is full, so exactly slots.size() fields still succeed.
Outcome parse_fields(Cursor& c, std::span<HeadField> slots, std::size_t& count) {
  count = 0;
  for (;;) {
    if (c.at_end()) return kPartial;
    const unsigned char first = c.take();
    if (first == '\r' || first == '\n') return line_end(c, first, HeadError::InvalidNewLine);
    if (!is_token_byte(first)) return fault(HeadError::InvalidHeaderName);
    if (count == slots.size()) return fault(HeadError::TooManyHeaders);
    const std::size_t name_start = c.pos() - 1;
    for (;;) {
      if (c.at_end()) return kPartial;
      const unsigned char b = c.peek();
      // No blank is allowed between the name and the colon. A space there fails as an invalid
      // header name.
      if (b == ':') break;
      if (!is_token_byte(b)) return fault(HeadError::InvalidHeaderName);
      c.take();
    }
    const std::string_view name = c.slice(name_start, c.pos());
    // Consumes the colon that the loop stopped on.
    c.take();  // ':'
    std::size_t value_start = 0;
    std::size_t value_end = 0;
    for (;;) {  // blanks before the value
      if (c.at_end()) return kPartial;
      const unsigned char b = c.peek();
      if (b == ' ' || b == '\t') {
        c.take();
        continue;
      }
      // The first non-blank byte may already be CR or LF, which gives an empty value.
      value_start = c.pos();
      break;
    }
    for (;;) {
      if (c.at_end()) return kPartial;
      const unsigned char b = c.take();
      if (is_value_byte(b)) continue;
      if (b != '\r' && b != '\n') return fault(HeadError::InvalidHeaderValue);
      // The end excludes the CR or LF just taken.
      value_end = c.pos() - 1;
      const Outcome end = line_end(c, b, HeadError::InvalidHeaderValue);
      if (end.step != Step::Ok) return end;
      break;
    }
    std::string_view value = c.slice(value_start, value_end);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    // name and value point into bytes, which must outlive the parsed head.
    slots[count++] = HeadField{name, value};
  }
}

}  // namespace

std::string_view head_error_text(HeadError error) {
  switch (error) {
    case HeadError::InvalidVersion:
      return "invalid HTTP version";
    case HeadError::InvalidStatus:
      return "invalid response status";
    case HeadError::InvalidNewLine:
      return "invalid new line";
    case HeadError::InvalidHeaderName:
      return "invalid header name";
    case HeadError::InvalidHeaderValue:
      return "invalid header value";
    case HeadError::InvalidToken:
      return "invalid token";
    case HeadError::TooManyHeaders:
      return "too many headers";
  }
  // Reached only for values outside the listed enumerators.
  return "invalid token";
}

Result<std::optional<ResponseHead>, HeadError> parse_response_head(std::string_view bytes,
                                                                   std::span<HeadField> slots) {
  Cursor c(bytes);
  ResponseHead head;
  // Called only with Partial or Fault outcomes.
  const auto done = [](Outcome o) -> Result<std::optional<ResponseHead>, HeadError> {
    if (o.step == Step::Partial) return std::optional<ResponseHead>();
    return Unexpected(o.error);
  };
  Outcome o = skip_empty_lines(c);
  if (o.step != Step::Ok) return done(o);
  o = parse_version(c, head.minor_version);
  if (o.step != Step::Ok) return done(o);
  if (c.at_end()) return done(kPartial);
  if (c.take() != ' ') return done(fault(HeadError::InvalidVersion));
  std::uint16_t status = 0;
  // Exactly three digits, with no range check: "204" builds 2, 20, 204, and "000" is accepted.
  for (int i = 0; i < 3; ++i) {
    if (c.at_end()) return done(kPartial);
    const unsigned char d = c.take();
    if (d < '0' || d > '9') return done(fault(HeadError::InvalidStatus));
    status = static_cast<std::uint16_t>(status * 10 + (d - '0'));
  }
  head.status = status;
  if (c.at_end()) return done(kPartial);
  const unsigned char after = c.take();
  // A space after the status starts an optional reason, which may be empty. Without the space, the
  // line must end right after the status.
  if (after == ' ') {
    const std::size_t start = c.pos();
    for (;;) {
      if (c.at_end()) return done(kPartial);
      const unsigned char b = c.take();
      if (b == '\r' || b == '\n') {
        head.reason = c.slice(start, c.pos() - 1);
        o = line_end(c, b, HeadError::InvalidStatus);
        // A bad line ending anywhere in the status line is reported as InvalidStatus.
        if (o.step == Step::Fault) o.error = HeadError::InvalidStatus;
        if (o.step != Step::Ok) return done(o);
        break;
      }
      if (!is_value_byte(b)) return done(fault(HeadError::InvalidStatus));
    }
  } else {
    o = line_end(c, after, HeadError::InvalidStatus);
    if (o.step == Step::Fault) o.error = HeadError::InvalidStatus;
    if (o.step != Step::Ok) return done(o);
  }
  o = parse_fields(c, slots, head.field_count);
  if (o.step != Step::Ok) return done(o);
  // Counts every byte through the final empty line, including any skipped leading empty lines. A
  // body would start here.
  head.size = c.pos();
  return std::optional<ResponseHead>(head);
}

Result<std::optional<RequestHead>, HeadError> parse_request_head(std::string_view bytes,
                                                                 std::span<HeadField> slots) {
  Cursor c(bytes);
  RequestHead head;
  const auto done = [](Outcome o) -> Result<std::optional<RequestHead>, HeadError> {
    if (o.step == Step::Partial) return std::optional<RequestHead>();
    return Unexpected(o.error);
  };
  Outcome o = skip_empty_lines(c);
  if (o.step != Step::Ok) return done(o);
  // Method and target: each one or more allowed bytes, ended by one blank.
  const auto word = [&c](bool (*allowed)(unsigned char), std::string_view& out) -> Outcome {
    const std::size_t start = c.pos();
    for (;;) {
      if (c.at_end()) return kPartial;
      const unsigned char b = c.take();
      if (b == ' ') {
        if (c.pos() - 1 == start) return fault(HeadError::InvalidToken);
        out = c.slice(start, c.pos() - 1);
        return kOk;
      }
      if (!allowed(b)) return fault(HeadError::InvalidToken);
    }
  };
  o = word(is_token_byte, head.method);
  if (o.step != Step::Ok) return done(o);
  o = word(is_target_byte, head.target);
  if (o.step != Step::Ok) return done(o);
  o = parse_version(c, head.minor_version);
  if (o.step != Step::Ok) return done(o);
  if (c.at_end()) return done(kPartial);
  // The request line must end right after the version digit.
  o = line_end(c, c.take(), HeadError::InvalidNewLine);
  if (o.step != Step::Ok) return done(o);
  o = parse_fields(c, slots, head.field_count);
  if (o.step != Step::Ok) return done(o);
  head.size = c.pos();
  return std::optional<RequestHead>(head);
}

}  // namespace vusk::http
