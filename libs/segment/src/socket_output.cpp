/*
 * Adapts an asio socket to the output interface. Each read or write awaits one async_*_some call
 * and hands back its error and byte count, a partial count included.
 */
#include "vusk/segment/socket_output.hpp"

#include <tuple>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace vusk::segment {

namespace {
// as_tuple turns the operation's error into a returned value instead of an exception.
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);
}

asio::awaitable<IoResult> SocketOutput::read(asio::mutable_buffer buffer) {
  auto [ec, n] = co_await socket_.async_read_some(buffer, kAsTuple);
  co_return IoResult{ec, n};
}

asio::awaitable<IoResult> SocketOutput::write(asio::const_buffer buffer) {
  auto [ec, n] = co_await socket_.async_write_some(buffer, kAsTuple);
  co_return IoResult{ec, n};
}

asio::awaitable<IoResult> SocketOutput::write_vectored(std::span<const asio::const_buffer> buffers) {
  auto [ec, n] = co_await socket_.async_write_some(buffers, kAsTuple);
  co_return IoResult{ec, n};
}

// Writes go straight to the socket, so there is nothing to flush.
asio::awaitable<std::error_code> SocketOutput::flush() { co_return std::error_code(); }

asio::awaitable<std::error_code> SocketOutput::shutdown() { co_return co_await shutdown_write(); }

asio::awaitable<std::error_code> SocketOutput::shutdown_write() {
  std::error_code ec;
  // Only the sending side is shut, and the error overload returns failures in the result.
  socket_.shutdown(asio::socket_base::shutdown_send, ec);
  co_return ec;
}

void SocketOutput::cancel() {
  std::error_code ec;
  socket_.cancel(ec);
}

}  // namespace vusk::segment
