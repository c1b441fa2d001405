/*
 * A one-slot channel that carries Readiness values from a sender to a receiver through shared
 * state guarded by a mutex. receive() blocks until a value is set or the sender is destroyed, and
 * returns nullopt in the second case when nothing is pending. send() returns false once the
 * receiver is gone.
 */
#include "vusk/fuse/readiness.hpp"

#include <condition_variable>
#include <mutex>

namespace vusk::fuse {

struct ReadinessState {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<Readiness> value;
  bool sender_gone = false;
  bool receiver_gone = false;
};

ReadinessSender::~ReadinessSender() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->sender_gone = true;
  state_->changed.notify_all();
}

bool ReadinessSender::send(Readiness value) {
  std::lock_guard lock(state_->mutex);
  if (state_->receiver_gone) return false;
  state_->value = std::move(value);
  state_->changed.notify_all();
  return true;
}

ReadinessReceiver::~ReadinessReceiver() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->receiver_gone = true;
}

std::optional<Readiness> ReadinessReceiver::receive() {
  std::unique_lock lock(state_->mutex);
  state_->changed.wait(lock, [&] { return state_->value || state_->sender_gone; });
  auto out = std::move(state_->value);
  // Taking the value empties the slot, so the next receive waits for a new send.
  state_->value.reset();
  return out;
}

ReadinessChannel make_readiness_channel() {
  auto state = std::make_shared<ReadinessState>();
  return ReadinessChannel{ReadinessSender(state), ReadinessReceiver(state)};
}

}  // namespace vusk::fuse
