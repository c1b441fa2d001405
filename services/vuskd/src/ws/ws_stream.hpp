#pragma once
// WsStream: one upgraded WebSocket connection seen as a byte stream. Reads
// deliver the payloads of binary frames in order (pings answered, close
// ends the stream with "WebSocket closed", other frames dropped); each
// write goes out as one unmasked binary frame. A read and a write may be
// in progress at once: pongs then wait until the frame being written is
// out, so they never land inside it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>

#include "vusk/common/result.hpp"
#include "vusk/ws/inbox.hpp"
#include "vusk/ws/socket_writer.hpp"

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
  void cancel();
  const asio::ip::tcp::socket& socket() const { return socket_; }

 private:
  explicit WsStream(asio::ip::tcp::socket socket);

  asio::ip::tcp::socket socket_;
  vusk::ws::Inbox inbox_;
  // Held apart so that the stream stays movable while a write waits.
  std::unique_ptr<vusk::ws::SocketWriter> writer_;
};

}  // namespace vusk::vuskd::ws
