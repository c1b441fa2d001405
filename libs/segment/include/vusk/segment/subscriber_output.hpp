#pragma once
// SubscriberOutput: the byte sink of one subscriber (a WATCH, AUDIT or
// STREAM_SUB connection), handed to an event loop that owns it from then on.
// An asynchronous byte stream that can be read, written (also from several
// buffers at once), flushed and shut down, and then shut for writing only.
//
// The loops run each operation from their own executor, one operation at a
// time. Operations report end of stream as asio::error::eof. cancel() makes
// the operation in progress complete soon with asio::error::operation_aborted;
// the loops use it to bound how long a subscriber may keep them waiting.

#include <cstddef>
#include <span>
#include <system_error>

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/error.hpp>

namespace vusk::segment {

struct IoResult {
  std::error_code error;
  std::size_t bytes = 0;
};

class SubscriberOutput {
 public:
  virtual ~SubscriberOutput() = default;

  virtual asio::awaitable<IoResult> read(asio::mutable_buffer buffer) = 0;
  virtual asio::awaitable<IoResult> write(asio::const_buffer buffer) = 0;
  // Writes what the output takes now, without waiting: the bytes taken
  // (at least one), or asio::error::would_block when it would have to wait,
  // which is all an output that cannot tell ever answers. Spares a writer
  // that keeps up a trip through the event loop and a timer per write.
  virtual IoResult write_ready(asio::const_buffer /*buffer*/) {
    return IoResult{asio::error::would_block, 0};
  }
  virtual asio::awaitable<std::error_code> flush() = 0;
  virtual asio::awaitable<std::error_code> shutdown() = 0;
  virtual asio::awaitable<IoResult> write_vectored(std::span<const asio::const_buffer> buffers) = 0;
  virtual bool is_write_vectored() const = 0;
  // Closes the sending direction only.
  virtual asio::awaitable<std::error_code> shutdown_write() = 0;

  virtual void cancel() = 0;
};

}  // namespace vusk::segment
