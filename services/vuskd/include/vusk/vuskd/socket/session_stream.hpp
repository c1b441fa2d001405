#pragma once
// SessionStream: the byte stream of one session, whatever carries it. One
// variant per transport; the session reads, writes and names its peer
// through these operations only, so a new transport needs no change in
// the session. Dropping the stream closes the connection.
//
//   variant  read / write        flush    shutdown
//   Tcp      the socket          nothing  shuts the write direction
//   Unix     the socket          nothing  shuts the write direction

#include <cstddef>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/local/stream_protocol.hpp>

namespace vusk::vuskd::socket {

class SessionStream {
 public:
  using Tcp = asio::ip::tcp::socket;
  using Unix = asio::local::stream_protocol::socket;

  // Replies go out at once: Nagle's delay is switched off.
  explicit SessionStream(Tcp socket);
  explicit SessionStream(Unix socket) : stream_(std::move(socket)) {}

  // Reads what has arrived, at least one byte; 0 with asio::error::eof at
  // the end of the stream.
  asio::awaitable<std::size_t> read_some(asio::mutable_buffer buffer, std::error_code& ec);
  // Writes all of `bytes`, then flushes what the transport still holds.
  asio::awaitable<void> write_all(std::string_view bytes, std::error_code& ec);
  // Writes what the transport takes now, at least one byte.
  asio::awaitable<std::size_t> write_some(asio::const_buffer buffer, std::error_code& ec);
  // Ends the write direction; reading may go on.
  void shutdown_write();
  // Makes the reads and writes in progress complete soon with
  // asio::error::operation_aborted.
  void cancel();

  // The peer for the logs: "address:port" of a TCP peer ("unknown" when it
  // cannot be read), "unix".
  std::string peer_addr_string() const;

 private:
  std::variant<Tcp, Unix> stream_;
};

}  // namespace vusk::vuskd::socket
