/*
 * Serialises socket writes with a busy_ flag and a timer that is only ever cancelled. Waiters loop
 * on async_wait, and release() or cancel() cancels the timer, waking every waiter to recheck
 * busy_. cancels_ is compared with its value when the wait began, so cancel() ends only the waits
 * already in progress. The coroutine holding the turn drains the whole Outbox, including control
 * frames that others queued meanwhile.
 */
#include "vusk/ws/socket_writer.hpp"

#include <asio/buffer.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

namespace vusk::ws {

SocketWriter::SocketWriter(const asio::any_io_executor& executor)
    : turn_(executor, asio::steady_timer::time_point::max()) {}

asio::awaitable<SocketWriter::Turn> SocketWriter::acquire(std::error_code& ec) {
  const std::uint64_t cancels = cancels_;
  while (busy_) {
    std::error_code ignored;
    co_await turn_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    // A wake from release() leaves cancels_ unchanged, so the loop checks busy_ again; a wake from
    // cancel() ends the wait.
    if (cancels_ != cancels) {
      ec = asio::error::operation_aborted;
      co_return Turn(nullptr);
    }
  }
  busy_ = true;
  co_return Turn(this);
}

void SocketWriter::release() {
  busy_ = false;
  turn_.cancel();
}

void SocketWriter::cancel() {
  ++cancels_;
  turn_.cancel();
}

asio::awaitable<void> SocketWriter::drain(asio::ip::tcp::socket& socket, std::error_code& ec) {
  while (!outbox_.empty()) {
    const std::string_view bytes = outbox_.next();
    const std::size_t n = co_await socket.async_write_some(
        asio::buffer(bytes.data(), bytes.size()), asio::redirect_error(asio::use_awaitable, ec));
    // A zero-byte write with no error would make no progress and loop for good, so it is reported
    // as a broken pipe.
    if (!ec && n == 0) ec = asio::error::broken_pipe;
    if (ec) co_return;
    outbox_.consume(n);
  }
}

asio::awaitable<void> SocketWriter::write_data(asio::ip::tcp::socket& socket, std::string frame,
                                               std::error_code& ec) {
  ec.clear();
  // Named values only around co_await: g++ 12 mishandles it in a condition.
  const Turn turn = co_await acquire(ec);
  if (!turn) co_return;
  outbox_.push_data(std::move(frame));
  co_await drain(socket, ec);
  // A frame cut by the failure stays queued, so that a later write first
  // finishes it and the peer's framing holds.
  if (ec) outbox_.drop_unstarted_data();
}

asio::awaitable<void> SocketWriter::write_control(asio::ip::tcp::socket& socket,
                                                  std::string frame, std::error_code& ec) {
  ec.clear();
  outbox_.push_control(std::move(frame));
  // The coroutine holding the turn will send this frame in its drain loop. Once the backlog passes
  // kControlBacklog, this coroutine waits for a turn instead.
  if (busy_ && outbox_.control_bytes() <= kControlBacklog) co_return;
  const Turn turn = co_await acquire(ec);
  if (!turn) co_return;
  co_await drain(socket, ec);
}

}  // namespace vusk::ws
