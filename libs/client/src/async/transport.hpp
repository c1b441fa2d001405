#pragma once
// The byte transports under the asynchronous connections, and the reading
// of packets and lines from them. Private to the client library.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "vusk/client/async/connection.hpp"
#include "vusk/client/error.hpp"
#include "vusk/client/sync_stream.hpp"

namespace vusk::client::async_io::detail {

// A byte stream with the buffered reader in front of it: `rbuf` holds
// bytes read and not yet used, the start of the next packet or line.
struct Transport {
  virtual ~Transport() = default;
  // Bytes read, 0 at the end of the stream.
  virtual asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> out) = 0;
  // Hands over every byte (WebSocket: to the next frame).
  virtual asio::awaitable<IoResult<void>> write_all(std::string_view bytes) = 0;
  // Puts what was written on the wire (WebSocket: as one frame).
  virtual asio::awaitable<IoResult<void>> flush() = 0;
  // Closes the socket (QUIB: the QUIC connection), failing what waits on it.
  virtual void close() = 0;

  std::string rbuf;
  // Where the transport's operations run; watch tasks are spawned there.
  asio::any_io_executor executor;
};

IoError io_error(const std::error_code& ec);

std::unique_ptr<Transport> tcp_transport(asio::ip::tcp::socket socket);
std::unique_ptr<Transport> unix_transport(asio::local::stream_protocol::socket socket);
std::unique_ptr<Transport> quib_transport(std::shared_ptr<quib::ClientEndpoint> endpoint,
                                          std::int64_t stream, asio::any_io_executor executor);

// TCP to every address of `host`:`port` in turn, then the WebSocket
// upgrade; handshake failures are invalid-data errors.
asio::awaitable<IoResult<std::unique_ptr<Transport>>> ws_connect(std::string host,
                                                                 std::uint16_t port);

// A new transport to the endpoint a stream connection recorded.
asio::awaitable<ClientResult<std::unique_ptr<Transport>>> reopen(const ConnectionKind& kind);

// Reading. Bytes past what is returned stay in `rbuf`.
// One whole packet: "connection closed" before four bytes, "expected packet
// mark, got: [..]", "connection closed while reading packet", or the
// bounded head's refusal.
asio::awaitable<ClientResult<std::string>> read_packet_with_carry(Transport& t);
// One line through its LF (or what is left at the end; empty at the end).
// Fails with "watch line exceeds {} bytes" past kMaxLine.
inline constexpr std::size_t kMaxLine = 65536;
asio::awaitable<ClientResult<std::string>> read_line(Transport& t);

// Writes all and flushes: a Connection error on failure.
asio::awaitable<ClientResult<void>> send_bytes(Transport& t, std::string_view bytes);

// Turns an operation that reports through a callback into an awaitable
// that resumes on the calling coroutine's executor.
template <class T, class Start>
asio::awaitable<T> callback_op(Start start) {
  // Named values only around co_await: g++ 12 mishandles temporaries there.
  auto ex = co_await asio::this_coro::executor;
  auto initiation = [ex, start = std::move(start)](auto handler) mutable {
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    start([shared, ex](T value) mutable {
      asio::post(ex, [shared, value = std::move(value)]() mutable { (*shared)(std::move(value)); });
    });
  };
  auto operation = asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(
      std::move(initiation), asio::use_awaitable);
  T result = co_await std::move(operation);
  co_return result;
}

}  // namespace vusk::client::async_io::detail
