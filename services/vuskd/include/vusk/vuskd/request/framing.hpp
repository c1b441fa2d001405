#pragma once
// RequestFramer: cuts one request packet out of a byte stream, as the bytes
// arrive, without reading past its end. Pure logic: the caller reads the
// stream and hands over whatever arrived; the framer takes bytes from the
// front up to the end of one request and leaves the rest to the caller for
// the next request (or for whoever takes the stream over).
//
// A request is a mark line, header lines, a blank line and Data-Length
// bytes of data; the framer keeps all of it, exactly as received. Checks,
// in the order the bytes arrive:
//   mark line      at most 100 bytes before its LF ("mark line too long"
//                  as soon as a 101st byte is not LF); at its LF it must
//                  begin with "🖧: " ("expected packet mark, got: " and the
//                  line's first 20 bytes, quoted)
//   header line    at most 2048 bytes before its LF ("header line too long")
//   whole head     mark line, header lines and blank line together at most
//                  kMaxRequestHead bytes ("TOO_LARGE: request head exceeds
//                  limit 541200" as soon as a byte past it arrives, LF or
//                  not); a longer line fails on its own limit first
//   Data-Length    "Data-Length: " and an unsigned 64-bit decimal, "+"
//                  allowed, nothing else ("Data-Length not UTF-8",
//                  "invalid Data-Length: <text>"); the last such line counts
//   blank line     "missing Data-Length header"; above kMaxRequestDataLength
//                  "TOO_LARGE: data length <n> exceeds limit <that limit>"
// The data buffer grows as bytes arrive; the announced length is only
// compared, never reserved.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vusk/packet/limits.hpp"
#include "vusk/segment/exchange_recv.hpp"

namespace vusk::vuskd::request {

inline constexpr std::size_t kMaxMarkLine = 100;         // bytes before the LF
inline constexpr std::size_t kMaxRequestHeaderLine = 2048;  // bytes before the LF
inline constexpr std::uint64_t kMaxRequestDataLength = packet::kMaxNullData;
// The head of the largest packet the protocol allows (512 extra headers of
// at most 1024 bytes and the fixed ones); no honest request needs more.
inline constexpr std::size_t kMaxRequestHead = segment::kMaxHeaderPart;  // 541200
// The most bytes one request occupies while it is framed.
inline constexpr std::uint64_t kMaxRequestBytes = kMaxRequestHead + kMaxRequestDataLength;
inline constexpr std::size_t kQuotedMarkBytes = 20;      // of a refused mark line

class RequestFramer {
 public:
  enum class State { Mark, Headers, Data, Done, Failed };

  // Takes bytes from the front of `input`, never past the end of the
  // request, and returns how many it took. Takes nothing once Done or
  // Failed.
  std::size_t feed(std::string_view input);

  State state() const { return state_; }
  bool done() const { return state_ == State::Done; }
  bool failed() const { return state_ == State::Failed; }
  // True once any byte of a request was taken.
  bool started() const { return !buffer_.empty(); }
  // Bytes of the request taken so far.
  std::size_t buffered() const { return buffer_.size(); }

  // The reason of a Failed framer.
  const std::string& error() const { return error_; }

  // What an end of the stream means now: nothing for a clean end (no byte
  // of a request taken yet), else "unexpected EOF in mark line", "... in
  // headers" or "... in data".
  std::optional<std::string> eof_error() const;

  // The framed request (when Done); the framer starts over.
  std::string take();

 private:
  void fail_with(std::string message);
  void end_mark_line();
  void end_header_line();

  State state_ = State::Mark;
  std::string buffer_;
  std::size_t line_start_ = 0;  // where the current line begins in buffer_
  std::optional<std::uint64_t> data_length_;
  std::uint64_t data_left_ = 0;
  std::string error_;
};

// `text` as a double-quoted, escaped literal (backslash, quote, line feed,
// carriage return, tab, NUL and other control characters escaped), after
// replacing invalid UTF-8 with U+FFFD.
std::string quoted_text(std::string_view text);

}  // namespace vusk::vuskd::request
