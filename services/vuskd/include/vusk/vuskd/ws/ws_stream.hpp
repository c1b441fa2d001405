#pragma once
// WsStream: one upgraded WebSocket connection seen as a byte stream. Reads
// deliver the payloads of binary frames in order (pings answered, close
// ends the stream with "WebSocket closed", other frames dropped); each
// write goes out as one binary frame.

#include <cstddef>
#include <string>
#include <string_view>
#include <system_error>

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>

#include "vusk/common/result.hpp"

namespace vusk::vuskd::ws {

class WsStream {
 public:
  // Reads the request head byte by byte (so nothing past it is taken from
  // the socket) and answers 101. Fails: "HTTP request too large",
  // "non-UTF-8 headers", "missing Sec-WebSocket-Key", or the I/O error.
  static asio::awaitable<Result<WsStream>> accept(asio::ip::tcp::socket socket);

  asio::awaitable<std::size_t> read_some(asio::mutable_buffer buffer, std::error_code& ec);
  asio::awaitable<void> write_all(std::string_view bytes, std::error_code& ec);
  void shutdown_write();
  // Ends a pending read or write with operation_aborted.
  void cancel() {
    std::error_code ignored;
    socket_.cancel(ignored);
  }
  const asio::ip::tcp::socket& socket() const { return socket_; }

 private:
  explicit WsStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

  asio::ip::tcp::socket socket_;
  std::string received_;   // bytes not yet forming a whole frame
  std::string payload_;    // undelivered payload of the last binary frame
  std::size_t payload_at_ = 0;
};

}  // namespace vusk::vuskd::ws
