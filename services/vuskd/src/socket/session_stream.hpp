#pragma once
// SessionStream: the byte stream of one session, whatever carries it. One
// variant per transport; the session reads, writes and names its peer
// through these operations only, so a new transport needs no change in
// the session. Dropping the stream closes the connection.
//
//   variant  read / write        flush    shutdown
//   Tcp      the socket          nothing  shuts the write direction
//   Unix     the socket          nothing  shuts the write direction
//   Ws       binary frames       nothing  shuts the write direction
//   Quib     one QUIB stream     nothing  finishes the send half

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

#include <asio/associated_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/post.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/local/stream_protocol.hpp>

#include "socket/quib_stream.hpp"
#include "vusk/vuskd/repository/packet_body.hpp"
#include "ws/ws_stream.hpp"

namespace vusk::vuskd::socket {

class SessionStream {
 public:
  using Tcp = asio::ip::tcp::socket;
  using Unix = asio::local::stream_protocol::socket;

  // Replies go out at once: Nagle's delay is switched off.
  explicit SessionStream(Tcp socket);
  using Ws = ws::WsStream;
  using Quib = QuibStream;

  explicit SessionStream(Unix socket) : stream_(std::move(socket)) {}
  explicit SessionStream(Ws stream) : stream_(std::move(stream)) {}
  explicit SessionStream(Quib stream) : stream_(std::move(stream)) {}

  // Reads what has arrived, at least one byte; 0 with asio::error::eof at
  // the end of the stream.
  asio::awaitable<std::size_t> read_some(asio::mutable_buffer buffer, std::error_code& ec);
  // Reads what a byte stream (TCP, Unix) holds already, without waiting:
  // at least one byte, or 0 with asio::error::eof at its end, or 0 with
  // asio::error::would_block when nothing waits (always for WebSocket and
  // QUIB, which frame their bytes). Spares a reader that keeps up with a
  // fast peer a trip through the event loop per read.
  std::size_t read_ready(asio::mutable_buffer buffer, std::error_code& ec);
  // Writes what a byte stream (TCP, Unix) takes now, without waiting: at
  // least one byte, or 0 with asio::error::would_block when it is full
  // (always for WebSocket and QUIB).
  std::size_t write_ready(asio::const_buffer buffer, std::error_code& ec);
  // The same for `buffers` back to back, in one gathered write.
  std::size_t write_ready(std::span<const asio::const_buffer> buffers, std::error_code& ec);
  // Calls `handler(ec)` once a byte stream (TCP, Unix) has bytes to read,
  // has ended or has failed, through the handler's own executor; for
  // WebSocket and QUIB, whose bytes come framed, soon, as if they had
  // bytes. Nothing is read. The stream must not be in use meanwhile.
  template <class Handler>
  void when_readable(Handler handler);
  // Writes all of `bytes`, then flushes what the transport still holds.
  asio::awaitable<void> write_all(std::string_view bytes, std::error_code& ec);
  // Writes `pieces` back to back as write_all does each in turn; a byte
  // stream (TCP, Unix) takes them in one gathered write, WebSocket and
  // QUIB frame each piece alone as before.
  asio::awaitable<void> write_each(std::span<const std::string> pieces, std::error_code& ec);
  // Writes a stored packet as write_all writes its bytes. A byte stream
  // (TCP, Unix) takes the head and held bytes in one gathered write and
  // the file's bytes straight from the file; WebSocket and QUIB, which
  // frame each write, get the packet whole in one piece as before.
  asio::awaitable<void> write_packet(repository::PacketBody body, std::error_code& ec);
  // Writes what the transport takes now, at least one byte.
  asio::awaitable<std::size_t> write_some(asio::const_buffer buffer, std::error_code& ec);
  // Ends the write direction; reading may go on.
  void shutdown_write();
  // Makes the reads and writes in progress complete soon with
  // asio::error::operation_aborted.
  void cancel();

  // The peer for the logs: "address:port" of a TCP or WebSocket peer
  // ("unknown" when it cannot be read) or QUIB peer, "unix".
  std::string peer_addr_string() const;

 private:
  std::variant<Tcp, Unix, Ws, Quib> stream_;
};

template <class Handler>
void SessionStream::when_readable(Handler handler) {
  if (Tcp* tcp = std::get_if<Tcp>(&stream_)) {
    tcp->async_wait(Tcp::wait_read, std::move(handler));
  } else if (Unix* unix_socket = std::get_if<Unix>(&stream_)) {
    unix_socket->async_wait(Unix::wait_read, std::move(handler));
  } else {
    const auto executor = asio::get_associated_executor(handler);
    asio::post(executor, [handler = std::move(handler)]() mutable {
      std::move(handler)(std::error_code());
    });
  }
}

}  // namespace vusk::vuskd::socket
