#pragma once
// StreamOutput: a session's connection after a streaming command took it
// over, as the SubscriberOutput an event loop or the stream relay writes
// to. It owns the stream; dropping it closes the connection.
//
// Bytes the session had already read past the request are read first, so
// a client that sends right after its request loses nothing.
//
//   read            the bytes left over by the session, then the stream
//   write           what the stream takes now
//   write_ready     what a TCP or Unix socket takes without waiting
//   flush           nothing: writes are not buffered here
//   shutdown        ends the write direction
//   write_vectored  only the first non-empty buffer (an empty write when
//                   all are empty)
//   shutdown_write  ends the write direction (half close)
//   cancel          aborts the read or write in progress

#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>

#include "vusk/segment/subscriber_output.hpp"
#include "socket/session_stream.hpp"

namespace vusk::vuskd::commands::stream_output {

class StreamOutput final : public segment::SubscriberOutput {
 public:
  explicit StreamOutput(socket::SessionStream stream, std::string unread = {})
      : stream_(std::move(stream)), unread_(std::move(unread)) {}

  asio::awaitable<segment::IoResult> read(asio::mutable_buffer buffer) override;
  asio::awaitable<segment::IoResult> write(asio::const_buffer buffer) override;
  segment::IoResult write_ready(asio::const_buffer buffer) override;
  asio::awaitable<std::error_code> flush() override;
  asio::awaitable<std::error_code> shutdown() override;
  asio::awaitable<segment::IoResult> write_vectored(
      std::span<const asio::const_buffer> buffers) override;
  bool is_write_vectored() const override { return false; }
  asio::awaitable<std::error_code> shutdown_write() override;
  void cancel() override;

  // Writes all of `bytes`, then flushes.
  asio::awaitable<std::error_code> write_all(std::string_view bytes);

 private:
  socket::SessionStream stream_;
  std::string unread_;
  std::size_t unread_at_ = 0;
};

}  // namespace vusk::vuskd::commands::stream_output
