/*
 * Frames a byte stream into single requests: a mark line, header lines up to an empty line, then
 * exactly Data-Length bytes of data, all kept in one buffer. feed consumes as much input as the
 * current state allows and returns how many bytes it took. It takes nothing after Done or Failed,
 * so leftover input belongs to the next request. take hands over the framed bytes and resets the
 * framer, and eof_error reports whether an end of stream now would cut a request short.
 */
#include "vusk/vuskd/request/framing.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "vusk/common/decimal.hpp"
#include "vusk/common/utf8.hpp"
#include "vusk/packet/marks.hpp"

namespace vusk::vuskd::request {
namespace {

constexpr std::string_view kDataLengthPrefix = "Data-Length: ";

// Decodes one code point at `i`, advancing `i`.
char32_t next_code_point(std::string_view text, std::size_t& i) {
  const Utf8Char c = decode_utf8_at(text, i);
  i += c.length;
  return c.code_point;
}

}  // namespace

std::string quoted_text(std::string_view raw) {
  const std::string text = lossy_utf8(raw);
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    const char32_t cp = next_code_point(text, i);
    switch (cp) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\t': out += "\\t"; break;
      case U'\0': out += "\\0"; break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
          fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<unsigned>(cp));
        } else {
          // A printable character is copied as its own UTF-8 bytes, from start up to the advanced
          // i.
          out.append(text, start, i - start);
        }
    }
  }
  out += '"';
  return out;
}

std::size_t RequestFramer::feed(std::string_view input) {
  std::size_t taken = 0;
  // The loop runs only while more input is expected. Once Done or Failed is reached, the rest of
  // input is left untaken.
  while (taken < input.size() && (state_ == State::Mark || state_ == State::Headers ||
                                  state_ == State::Data)) {
    const std::string_view rest = input.substr(taken);
    if (state_ == State::Data) {
      // In Data, at most data_left_ bytes are taken, so the bytes of a following request stay in
      // input.
      const auto n = static_cast<std::size_t>(
          std::min<std::uint64_t>(data_left_, static_cast<std::uint64_t>(rest.size())));
      buffer_.append(rest.data(), n);
      taken += n;
      data_left_ -= n;
      if (data_left_ == 0) state_ = State::Done;
      continue;
    }
    // Mark or header line: look for its LF no further than the line may run.
    // The head ends inside both limits: the line's (its LF may follow
    // `room` more bytes) and the whole head's (`head_room` more bytes, LF
    // included). Whichever a byte breaks first names the failure.
    const std::size_t limit = state_ == State::Mark ? kMaxMarkLine : kMaxRequestHeaderLine;
    const std::size_t have = buffer_.size() - line_start_;
    const std::size_t room = limit - have;  // bytes the line may still take before its LF
    const std::size_t head_room = kMaxRequestHead - buffer_.size();
    // With a limit of 10, 4 line bytes already held and ample head_room, room is 6 and up to 7
    // bytes are searched. An LF as the seventh byte still ends the line.
    const std::size_t window = std::min({rest.size(), room + 1, head_room});
    const void* lf = std::memchr(rest.data(), '\n', window);
    if (lf != nullptr) {
      const std::size_t n = static_cast<const char*>(lf) - rest.data() + 1;
      buffer_.append(rest.data(), n);
      taken += n;
      if (state_ == State::Mark) {
        end_mark_line();
      } else {
        end_header_line();
      }
      continue;
    }
    // The line-limit failure wins only when the line limit breaks strictly first. When both limits
    // run out at the same byte, the head-limit failure below is reported.
    if (rest.size() > room && room < head_room) {
      // A byte past the line's limit that is not LF.
      buffer_.append(rest.data(), room + 1);
      taken += room + 1;
      fail_with(state_ == State::Mark ? "mark line too long" : "header line too long");
      break;
    }
    if (rest.size() > head_room) {
      // A byte past the head's limit, whatever it is.
      buffer_.append(rest.data(), head_room + 1);
      taken += head_room + 1;
      fail_with(fmt::format("TOO_LARGE: request head exceeds limit {}", kMaxRequestHead));
      break;
    }
    // No LF and neither limit passed: the partial line is kept and the framer waits for more
    // input.
    buffer_.append(rest);
    taken += rest.size();
  }
  return taken;
}

void RequestFramer::end_mark_line() {
  const std::string_view line(buffer_);  // the mark line is the whole buffer so far
  // The buffer must start with the mark followed by ": "; the line's LF is still part of the
  // buffer here.
  const bool marked = line.size() >= 6 && line.starts_with(packet::kMark) &&
                      line.substr(packet::kMark.size()).starts_with(": ");
  if (!marked) {
    // Only the first kQuotedMarkBytes bytes of the bad line are quoted into the error.
    fail_with("expected packet mark, got: " + quoted_text(line.substr(0, kQuotedMarkBytes)));
    return;
  }
  state_ = State::Headers;
  line_start_ = buffer_.size();
}

void RequestFramer::end_header_line() {
  // The line view excludes its trailing LF; line_start_ then moves past it for the next line.
  const std::string_view line =
      std::string_view(buffer_).substr(line_start_, buffer_.size() - line_start_ - 1);
  line_start_ = buffer_.size();
  // An empty line ends the headers. Data-Length: 5 moves to Data with 5 bytes left to read, while
  // Data-Length: 0 goes straight to Done.
  if (line.empty()) {
    if (!data_length_) return fail_with("missing Data-Length header");
    if (*data_length_ > kMaxRequestDataLength) {
      return fail_with(fmt::format("TOO_LARGE: data length {} exceeds limit {}", *data_length_,
                                   kMaxRequestDataLength));
    }
    data_left_ = *data_length_;
    state_ = data_left_ == 0 ? State::Done : State::Data;
    return;
  }
  // Other headers stay in the buffer unread. A repeated Data-Length overwrites the earlier value.
  if (!line.starts_with(kDataLengthPrefix)) return;
  const std::string_view value = line.substr(kDataLengthPrefix.size());
  if (!is_valid_utf8(value)) return fail_with("Data-Length not UTF-8");
  const auto parsed = parse_decimal<std::uint64_t>(value);
  if (!parsed) return fail_with(fmt::format("invalid Data-Length: {}", value));
  data_length_ = *parsed;
}

void RequestFramer::fail_with(std::string message) {
  error_ = std::move(message);
  state_ = State::Failed;
}

// An end of stream is clean only before any byte of a new request, or right after a complete one.
std::optional<std::string> RequestFramer::eof_error() const {
  switch (state_) {
    case State::Mark:
      if (buffer_.empty()) return std::nullopt;
      return "unexpected EOF in mark line";
    case State::Headers: return "unexpected EOF in headers";
    case State::Data: return "unexpected EOF in data";
    case State::Done: return std::nullopt;
    case State::Failed: return error_;
  }
  return std::nullopt;
}

std::string RequestFramer::take() {
  std::string out = std::move(buffer_);
  *this = RequestFramer();
  return out;
}

}  // namespace vusk::vuskd::request
