#pragma once
// An unbounded queue with many senders and one receiver, the work queue of
// each event loop (watch, audit, stream relay).
//
// make_queue<T>() gives the two ends. Senders are copied freely and used
// from any thread; sending never blocks. The queue is closed for the
// receiver once every sender is gone and nothing is left in it; it is
// closed for senders once the receiver is gone (send returns false and the
// message is released). Messages arrive in the order in which they were
// sent.
//
// The receiver's waiting lives in recv_or_tick.hpp; this header has no
// asynchronous runtime in it, so the message types and their senders can be
// included anywhere.

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vusk::segment {

namespace detail {

template <class T>
class QueueState {
 public:
  bool push(T&& value) {
    std::lock_guard lock(mutex_);
    if (receiver_gone_) return false;
    items_.push_back(std::move(value));
    wake_locked();
    return true;
  }

  void add_sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
  }

  void drop_sender() {
    std::lock_guard lock(mutex_);
    if (--senders_ == 0) wake_locked();
  }

  // The receiver's end of the conversation.
  struct Popped {
    std::optional<T> value;
    bool closed = false;  // no sender left and nothing queued
  };
  Popped try_pop() {
    std::lock_guard lock(mutex_);
    Popped out;
    if (!items_.empty()) {
      out.value.emplace(std::move(items_.front()));
      items_.pop_front();
    } else {
      out.closed = senders_ == 0;
    }
    return out;
  }

  // Asks to be woken by the next send (or the last sender's going). False
  // when there is already something to take, so waiting would be wrong.
  bool arm_wake(const std::function<void()>& waker) {
    std::lock_guard lock(mutex_);
    if (!items_.empty() || senders_ == 0) return false;
    waker_ = waker;
    return true;
  }

  void drop_receiver() {
    std::deque<T> dropped;
    {
      std::lock_guard lock(mutex_);
      receiver_gone_ = true;
      waker_ = nullptr;
      dropped.swap(items_);
    }
    // Queued messages (and the outputs they own) are released outside the lock.
  }

  std::size_t size() {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

 private:
  void wake_locked() {
    if (!waker_) return;
    // The waker only posts to the receiver's executor; it never runs the
    // receiver here, so calling it under the lock is safe.
    auto waker = std::move(waker_);
    waker_ = nullptr;
    waker();
  }

  std::mutex mutex_;
  std::deque<T> items_;
  std::size_t senders_ = 0;
  bool receiver_gone_ = false;
  std::function<void()> waker_;
};

}  // namespace detail

template <class T>
class QueueSender {
 public:
  QueueSender() = default;
  explicit QueueSender(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {
    if (state_) state_->add_sender();
  }
  QueueSender(const QueueSender& other) : QueueSender(other.state_) {}
  QueueSender(QueueSender&& other) noexcept : state_(std::move(other.state_)) {}
  QueueSender& operator=(QueueSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~QueueSender() {
    if (state_) state_->drop_sender();
  }

  // False, with the message released, when the receiver is gone (or this
  // sender was default-constructed).
  bool send(T message) const { return state_ && state_->push(std::move(message)); }

  // Messages queued and not yet taken.
  std::size_t queued() const { return state_ ? state_->size() : 0; }

 private:
  std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
class QueueReceiver {
 public:
  QueueReceiver() = default;
  explicit QueueReceiver(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}
  QueueReceiver(QueueReceiver&&) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  QueueReceiver(const QueueReceiver&) = delete;
  QueueReceiver& operator=(const QueueReceiver&) = delete;
  ~QueueReceiver() { release(); }

  typename detail::QueueState<T>::Popped try_pop() { return state_->try_pop(); }
  bool arm_wake(const std::function<void()>& waker) { return state_->arm_wake(waker); }

 private:
  void release() {
    if (state_) state_->drop_receiver();
    state_.reset();
  }

  std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue() {
  auto state = std::make_shared<detail::QueueState<T>>();
  return {QueueSender<T>(state), QueueReceiver<T>(state)};
}

}  // namespace vusk::segment
