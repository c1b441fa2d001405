#pragma once
// recv_or_tick: the one wait of every event loop — the next message of its
// queue or the next tick of its interval, whichever comes first.
//
// Each call draws one random bit that decides which source is looked at
// first when both are ready, so a busy queue cannot starve the tick, nor
// the tick the queue. The outcome is a message, a tick, or Closed (every
// sender gone and nothing left).
//
// The interval and the loop must run on one strand (or a one-threaded
// executor): a sender wakes the waiting loop by posting to that executor.
// Only loop translation units include this header.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <system_error>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "vusk/segment/message_queue.hpp"

namespace vusk::segment {

// The period of every event loop's tick.
inline constexpr std::chrono::milliseconds kTickPeriod{100};

// A periodic tick; the first is due at once. A tick that was missed is
// taken once, and the next follows one period after it.
class TickInterval {
 public:
  using Clock = std::chrono::steady_clock;

  TickInterval(const asio::any_io_executor& executor, Clock::duration period = kTickPeriod)
      : executor_(executor),
        wake_timer_(std::make_shared<asio::steady_timer>(executor)),
        period_(period),
        next_(Clock::now()),
        rng_(std::random_device{}()) {}

  bool due(Clock::time_point now) const { return now >= next_; }
  void take(Clock::time_point now) {
    next_ += period_;
    if (next_ <= now) next_ = now + period_;
  }
  bool draw_bit() { return (rng_() & 1U) != 0; }

  // Posts a cancel of the wait timer to the loop's executor; safe from any
  // thread, and harmless after the loop has ended.
  std::function<void()> waker() const {
    return [executor = executor_, weak = std::weak_ptr<asio::steady_timer>(wake_timer_)] {
      asio::post(executor, [weak] {
        if (auto timer = weak.lock()) timer->cancel();
      });
    };
  }

  // Waits until the next tick is due or a waker fires.
  asio::awaitable<void> wait() {
    std::error_code ec;
    wake_timer_->expires_at(next_);
    co_await wake_timer_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

 private:
  asio::any_io_executor executor_;
  std::shared_ptr<asio::steady_timer> wake_timer_;
  Clock::duration period_;
  Clock::time_point next_;
  std::minstd_rand rng_;
};

enum class RecvKind { Message, Tick, Closed };

template <class T>
struct Received {
  RecvKind kind;
  std::optional<T> message;  // set for Message only
};

template <class T>
asio::awaitable<Received<T>> recv_or_tick(QueueReceiver<T>& receiver, TickInterval& interval) {
  for (;;) {
    const bool tick_first = interval.draw_bit();
    const auto now = TickInterval::Clock::now();
    if (tick_first && interval.due(now)) {
      interval.take(now);
      co_return Received<T>{RecvKind::Tick, std::nullopt};
    }
    auto popped = receiver.try_pop();
    if (popped.value) co_return Received<T>{RecvKind::Message, std::move(popped.value)};
    if (popped.closed) co_return Received<T>{RecvKind::Closed, std::nullopt};
    if (!tick_first && interval.due(now)) {
      interval.take(now);
      co_return Received<T>{RecvKind::Tick, std::nullopt};
    }
    if (!receiver.arm_wake(interval.waker())) continue;
    co_await interval.wait();
  }
}

}  // namespace vusk::segment
