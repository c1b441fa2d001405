#pragma once
// The one writer of a WebSocket connection's TCP socket, for coroutines
// that may write at the same time (a session sending replies while its
// reader answers pings). Only one of them writes at once; the others wait
// their turn. Control frames are ordered by an Outbox: never inside a data
// frame, and when queued while one is written they go out right after it,
// by the coroutine that wrote it.
//
// All calls must run on one strand.

#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "vusk/ws/outbox.hpp"

namespace vusk::ws {

// Control bytes that may wait behind a data frame being written; past
// this the coroutine queueing more waits until they are out, so a peer
// that pings without reading stops being read instead of growing memory.
inline constexpr std::size_t kControlBacklog = 64 * 1024;

class SocketWriter {
 public:
  explicit SocketWriter(const asio::any_io_executor& executor);

  // Writes `frame` whole, after the control frames queued before it.
  asio::awaitable<void> write_data(asio::ip::tcp::socket& socket, std::string frame,
                                   std::error_code& ec);
  // Queues `frame`. With no write in progress it is written now; while a
  // data frame is being written the writer of that frame sends it next.
  asio::awaitable<void> write_control(asio::ip::tcp::socket& socket, std::string frame,
                                      std::error_code& ec);
  // Ends the waits for a turn with operation_aborted. Writes already on
  // the socket end with the socket's own cancel.
  void cancel();

 private:
  // The turn, given back when it goes out of scope, exceptions included,
  // so that no writer waits for good.
  class Turn {
   public:
    explicit Turn(SocketWriter* writer) : writer_(writer) {}
    Turn(Turn&& other) noexcept : writer_(std::exchange(other.writer_, nullptr)) {}
    Turn& operator=(Turn&&) = delete;
    ~Turn() {
      if (writer_ != nullptr) writer_->release();
    }
    explicit operator bool() const { return writer_ != nullptr; }

   private:
    SocketWriter* writer_;
  };

  // The turn, or an empty one (with `ec` set) when cancel() came first.
  asio::awaitable<Turn> acquire(std::error_code& ec);
  void release();
  asio::awaitable<void> drain(asio::ip::tcp::socket& socket, std::error_code& ec);

  Outbox outbox_;
  asio::steady_timer turn_;  // never expires; cancelled to wake waiters
  bool busy_ = false;
  std::uint64_t cancels_ = 0;
};

}  // namespace vusk::ws
