#pragma once
// QuibStream: one bidirectional QUIB stream as a session's byte stream.
// The stream lives on the QUIB endpoint's strand; each read or write is
// handed over there and waited for. Reads take only what the session asks
// for, so the transport's flow control holds a fast sender back.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>

namespace vusk::vuskd::socket {

struct QuibStreamState;

class QuibStream {
 public:
  explicit QuibStream(std::shared_ptr<QuibStreamState> state);
  QuibStream(QuibStream&&) noexcept = default;
  QuibStream& operator=(QuibStream&&) noexcept = default;
  ~QuibStream();  // finishes the send half

  // At least one byte; 0 with asio::error::eof at the end of the stream.
  asio::awaitable<std::size_t> read_some(asio::mutable_buffer buffer, std::error_code& ec);
  // Waits until the transport has taken all of `bytes`.
  asio::awaitable<void> write_all(std::string_view bytes, std::error_code& ec);
  // Finishes the send half once its bytes are out.
  void shutdown_write();
  // Makes a pending read or write complete with asio::error::operation_aborted;
  // the stream stays usable.
  void cancel();
  // The peer's "address:port".
  const std::string& peer() const;

 private:
  std::shared_ptr<QuibStreamState> state_;
};

}  // namespace vusk::vuskd::socket
