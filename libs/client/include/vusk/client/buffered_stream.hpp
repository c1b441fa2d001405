#pragma once
// BufferedStream: a blocking stream behind a read buffer of 8,192 bytes,
// read by lines or by blocks, as the streamed replies (STREAM_SUB, WATCH)
// are read. A line is bounded: a peer that sends more than `line_limit`
// bytes without an LF gets an error, never a growing buffer.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "vusk/client/error.hpp"
#include "vusk/client/reply.hpp"
#include "vusk/client/sync_stream.hpp"

namespace vusk::client {

inline constexpr std::size_t kStreamReadBuffer = 8192;
// The longest line of a streamed reply: a largest packet's data and head.
inline constexpr std::size_t kMaxStreamLine = kMaxReplyBytes;

class BufferedStream {
 public:
  explicit BufferedStream(SyncStream stream, std::size_t line_limit = kMaxStreamLine)
      : stream_(std::move(stream)), line_limit_(line_limit) {}

  // One line through its LF; the bytes up to the end of the stream when it
  // ends without one; empty at the end. Failures: the read's Connection
  // error; Packet "line exceeds {} bytes" past the limit.
  ClientResult<std::string> read_line();

  // Buffered bytes first, else one read of the stream (at most the buffer
  // size when `out` is larger). 0 at the end.
  IoResult<std::size_t> read(std::span<std::uint8_t> out);

  // Tells an error reply from a stream before its first item: with nothing
  // buffered, one read fills the buffer (a read error is its Connection
  // error, the end "connection closed" of the unexpected-end kind). When
  // at least 4 buffered bytes begin with the packet mark, that packet is
  // read whole ("connection closed while reading error response" when the
  // stream ends inside it) and becomes the error: the packet reader's text
  // (Packet), the ERROR or FATAL of a Null, "unexpected null packet in
  // stream response" for another Null, "expected stream, got {} packet"
  // for another type. Otherwise nothing is taken out of the buffer.
  ClientResult<void> check_stream_for_error();

  SyncStream& stream() { return stream_; }

 private:
  // One read of the stream appended to the buffer; 0 at the end.
  IoResult<std::size_t> fill();
  std::string_view buffered() const { return std::string_view(buffer_).substr(pos_); }
  void consume(std::size_t n);

  SyncStream stream_;
  std::size_t line_limit_;
  std::string buffer_;
  std::size_t pos_ = 0;
};

}  // namespace vusk::client
