#pragma once
// SocketOutput: a SubscriberOutput over one connected stream socket (TCP or
// a local socket), for subscribers whose connection is a plain socket.

#include <memory>

#include <asio/generic/stream_protocol.hpp>

#include "vusk/segment/subscriber_output.hpp"

namespace vusk::segment {

class SocketOutput final : public SubscriberOutput {
 public:
  explicit SocketOutput(asio::generic::stream_protocol::socket socket) : socket_(std::move(socket)) {}

  asio::awaitable<IoResult> read(asio::mutable_buffer buffer) override;
  asio::awaitable<IoResult> write(asio::const_buffer buffer) override;
  asio::awaitable<std::error_code> flush() override;
  // Nothing is buffered here, so shutting down is closing the sending direction.
  asio::awaitable<std::error_code> shutdown() override;
  asio::awaitable<IoResult> write_vectored(std::span<const asio::const_buffer> buffers) override;
  bool is_write_vectored() const override { return true; }
  asio::awaitable<std::error_code> shutdown_write() override;
  void cancel() override;

 private:
  asio::generic::stream_protocol::socket socket_;
};

}  // namespace vusk::segment
