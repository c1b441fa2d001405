/*
 * Runs a bounded queue of strings from one sender to one receiver, both running as coroutines,
 * through a state object they share by reference count. send waits while the queue is at capacity,
 * and receive waits while it is empty and the sender is still open. A waiting side parks on its
 * own timer set never to expire. The other side wakes it by cancelling that timer, and the woken
 * side then checks its condition again in a loop. Closing either end sets that end's flag, wakes
 * the other side and drops this end's share of the state.
 */
#include "vusk/client/async/line_channel.hpp"

#include <chrono>
#include <deque>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace vusk::client::async_io {
namespace detail {

struct LineChannelState {
  // A capacity of 0 becomes 1; with 0, the send loop's `size() >= capacity` test would hold
  // forever and no send could finish.
  LineChannelState(const asio::any_io_executor& ex, std::size_t cap)
      : capacity(cap == 0 ? 1 : cap), recv_wake(ex), send_wake(ex) {
    recv_wake.expires_at(asio::steady_timer::time_point::max());
    send_wake.expires_at(asio::steady_timer::time_point::max());
  }
  std::deque<std::string> queue;
  std::size_t capacity;
  bool sender_closed = false;
  bool receiver_gone = false;
  // Set by close_with before the sender closes, so the receiver can read it once it sees the end.
  std::optional<VuskError> end_reason;
  // A waiting side sleeps on its timer; the other side cancels it to wake it.
  asio::steady_timer recv_wake;
  asio::steady_timer send_wake;
};

}  // namespace detail

namespace {

asio::awaitable<void> sleep_on(asio::steady_timer& timer) {
  // Re-arming for the far future means only a cancel ends the wait; as_tuple turns the aborted
  // wait into a value instead of an exception, so a wake-up is not an error.
  timer.expires_at(asio::steady_timer::time_point::max());
  co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

}  // namespace

LineSender& LineSender::operator=(LineSender&& other) noexcept {
  if (this != &other) {
    // The end this object held is closed first, so its peer sees it end rather than being left
    // waiting.
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

LineSender::~LineSender() { close(); }

void LineSender::close() {
  if (!state_) return;
  state_->sender_closed = true;
  state_->recv_wake.cancel();
  state_.reset();
}

// The reason is stored before close sets sender_closed, so a receiver woken by the close already
// finds it.
void LineSender::close_with(VuskError reason) {
  if (state_) state_->end_reason = std::move(reason);
  close();
}

bool LineSender::receiver_gone() const { return !state_ || state_->receiver_gone; }

asio::awaitable<bool> LineSender::send(std::string text) {
  // Keep the state alive across the waits, even if this end is moved away.
  std::shared_ptr<detail::LineChannelState> s = state_;
  if (!s) co_return false;
  while (!s->receiver_gone && s->queue.size() >= s->capacity) co_await sleep_on(s->send_wake);
  if (s->receiver_gone) co_return false;
  s->queue.push_back(std::move(text));
  s->recv_wake.cancel();
  co_return true;
}

LineReceiver& LineReceiver::operator=(LineReceiver&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

LineReceiver::~LineReceiver() { close(); }

void LineReceiver::close() {
  if (!state_) return;
  state_->receiver_gone = true;
  // Lines not yet delivered are dropped, and a waiting sender is woken so its loop sees
  // receiver_gone and returns false.
  state_->queue.clear();
  state_->send_wake.cancel();
  state_.reset();
}

asio::awaitable<std::optional<std::string>> LineReceiver::receive() {
  std::shared_ptr<detail::LineChannelState> s = state_;
  if (!s) co_return std::nullopt;
  while (s->queue.empty() && !s->sender_closed) co_await sleep_on(s->recv_wake);
  co_return try_receive();
}

std::optional<std::string> LineReceiver::try_receive() {
  if (!state_ || state_->queue.empty()) return std::nullopt;
  std::string text = std::move(state_->queue.front());
  state_->queue.pop_front();
  // Taking a line frees a slot, so a sender waiting on a full queue is woken.
  state_->send_wake.cancel();
  return text;
}

// A closed sender with lines still queued is not yet closed from this side.
bool LineReceiver::closed() const { return !state_ || (state_->sender_closed && state_->queue.empty()); }

std::optional<VuskError> LineReceiver::end_reason() const {
  return state_ ? state_->end_reason : std::nullopt;
}

std::size_t LineReceiver::queued() const { return state_ ? state_->queue.size() : 0; }

std::pair<LineSender, LineReceiver> make_line_channel(const asio::any_io_executor& executor,
                                                      std::size_t capacity) {
  auto state = std::make_shared<detail::LineChannelState>(executor, capacity);
  return {LineSender(state), LineReceiver(state)};
}

}  // namespace vusk::client::async_io
