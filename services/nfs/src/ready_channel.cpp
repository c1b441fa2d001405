/*
 * Hands one readiness value from a sender to a receiver through a shared State guarded by a mutex
 * and condition variable. Each side's release marks that side gone, so send fails once the
 * receiver has left and wait ends early once the sender has.
 */
#include "vusk/nfs/embedded.hpp"

namespace vusk::nfs {

std::pair<ReadyChannel::Sender, ReadyChannel::Receiver> ReadyChannel::make() {
  auto state = std::make_shared<State>();
  return {Sender(state), Receiver(state)};
}

bool ReadyChannel::Sender::send(InProcessRuntimeReady ready) {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  if (state_->receiver_gone) return false;
  state_->value = std::move(ready);
  state_->cv.notify_all();
  return true;
}

void ReadyChannel::Sender::release() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->sender_gone = true;
    state_->cv.notify_all();
  }
  state_.reset();
}

std::optional<InProcessRuntimeReady> ReadyChannel::Receiver::wait(std::chrono::milliseconds timeout) {
  if (!state_) return std::nullopt;
  std::unique_lock lock(state_->mutex);
  // The value can still be empty after the timeout or after the sender's release.
  state_->cv.wait_for(lock, timeout, [&] { return state_->value || state_->sender_gone; });
  return state_->value;
}

void ReadyChannel::Receiver::release() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
  }
  state_.reset();
}

}  // namespace vusk::nfs
