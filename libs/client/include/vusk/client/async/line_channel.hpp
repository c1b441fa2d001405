#pragma once
// A bounded first-in-first-out channel of texts between one sending task
// and one receiver, on one executor (one thread or strand). A send waits
// while the channel is full; a receive waits while it is empty. When the
// sending end goes, the receiver gets the queued texts and then nothing
// (closed); when the receiving end goes, the next send reports it. A
// sending end may close with the reason its source ended, which the
// receiver can read once the channel is closed.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "vusk/client/error.hpp"

namespace vusk::client::async_io {

namespace detail {
struct LineChannelState;
}

class LineSender {
 public:
  explicit LineSender(std::shared_ptr<detail::LineChannelState> state) : state_(std::move(state)) {}
  LineSender(LineSender&&) noexcept = default;
  LineSender& operator=(LineSender&&) noexcept;
  ~LineSender();

  // False when the receiving end is gone (the text is dropped).
  asio::awaitable<bool> send(std::string text);
  bool receiver_gone() const;
  // Releases this end, leaving `reason` for the receiver.
  void close_with(VuskError reason);

 private:
  void close();
  std::shared_ptr<detail::LineChannelState> state_;
};

class LineReceiver {
 public:
  explicit LineReceiver(std::shared_ptr<detail::LineChannelState> state) : state_(std::move(state)) {}
  LineReceiver(LineReceiver&&) noexcept = default;
  LineReceiver& operator=(LineReceiver&&) noexcept;
  ~LineReceiver();

  // The next text; nothing once the channel is closed and drained.
  asio::awaitable<std::optional<std::string>> receive();
  // The next text if one is queued, without waiting.
  std::optional<std::string> try_receive();
  bool closed() const;
  std::size_t queued() const;
  // Why the sending end closed, when it left a reason.
  std::optional<VuskError> end_reason() const;

 private:
  void close();
  std::shared_ptr<detail::LineChannelState> state_;
};

// `capacity` of at least 1.
std::pair<LineSender, LineReceiver> make_line_channel(const asio::any_io_executor& executor,
                                                      std::size_t capacity);

}  // namespace vusk::client::async_io
