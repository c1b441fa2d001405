/*
 * Serves a streaming command's taken-over connection as a SubscriberOutput. Reads drain the
 * session's leftover bytes before touching the socket. Writes go straight to the SessionStream,
 * with no buffering, so flush has nothing to do.
 */
#include "commands/stream_output.hpp"

#include <algorithm>
#include <cstring>

namespace vusk::vuskd::commands::stream_output {

asio::awaitable<segment::IoResult> StreamOutput::read(asio::mutable_buffer buffer) {
  // For example, 10 leftover bytes and a 4-byte buffer give reads of 4, 4 and 2. After the last of
  // these the string is freed and the index reset, so later reads go to the stream.
  if (unread_at_ < unread_.size()) {
    const std::size_t n = std::min(buffer.size(), unread_.size() - unread_at_);
    std::memcpy(buffer.data(), unread_.data() + unread_at_, n);
    unread_at_ += n;
    if (unread_at_ == unread_.size()) {
      unread_.clear();
      unread_.shrink_to_fit();
      unread_at_ = 0;
    }
    co_return segment::IoResult{{}, n};
  }
  // What has arrived is taken at once; only an empty socket is waited for.
  std::error_code ec;
  const std::size_t ready = stream_.read_ready(buffer, ec);
  if (ec != asio::error::would_block) co_return segment::IoResult{ec, ready};
  const std::size_t n = co_await stream_.read_some(buffer, ec);
  co_return segment::IoResult{ec, n};
}

segment::IoResult StreamOutput::write_ready(asio::const_buffer buffer) {
  std::error_code ec;
  const std::size_t n = stream_.write_ready(buffer, ec);
  return segment::IoResult{ec, n};
}

asio::awaitable<segment::IoResult> StreamOutput::write(asio::const_buffer buffer) {
  // A zero-length buffer returns zero bytes with no error and never calls write_some.
  if (buffer.size() == 0) co_return segment::IoResult{};
  std::error_code ec;
  const std::size_t n = co_await stream_.write_some(buffer, ec);
  co_return segment::IoResult{ec, n};
}

asio::awaitable<segment::IoResult> StreamOutput::write_vectored(
    std::span<const asio::const_buffer> buffers) {
  for (const asio::const_buffer& b : buffers) {
    // Only the first non-empty buffer is written, and its possibly partial count is returned. The
    // caller must resubmit the rest.
    if (b.size() != 0) co_return co_await write(b);
  }
  co_return segment::IoResult{};
}

asio::awaitable<std::error_code> StreamOutput::flush() { co_return std::error_code(); }

asio::awaitable<std::error_code> StreamOutput::shutdown() { co_return co_await shutdown_write(); }

asio::awaitable<std::error_code> StreamOutput::shutdown_write() {
  // The half close always reports an empty error code here.
  stream_.shutdown_write();
  co_return std::error_code();
}

void StreamOutput::cancel() { stream_.cancel(); }

// Unlike write, this waits for the stream to take every byte, and it returns only the error code.
asio::awaitable<std::error_code> StreamOutput::write_all(std::string_view bytes) {
  std::error_code ec;
  co_await stream_.write_all(bytes, ec);
  co_return ec;
}

}  // namespace vusk::vuskd::commands::stream_output
