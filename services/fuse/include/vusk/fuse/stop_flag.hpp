#pragma once
// StopFlag: asks the kernel request loop and the sync task to finish. Any
// thread may set it; the loop registers a waker so that a flag set while it
// waits for the device takes effect at once instead of at the next request.

#include <atomic>
#include <functional>
#include <mutex>

namespace vusk::fuse {

class StopFlag {
 public:
  bool stop_requested() const { return stop_.load(); }
  // The flag itself, for a task that only polls it.
  const std::atomic<bool>& flag() const { return stop_; }

  // Sets the flag and runs the registered waker, if any.
  void request_stop() {
    stop_.store(true);
    std::lock_guard lock(mutex_);
    if (waker_) waker_();
  }

  // The waker must be cheap and must not call back into the flag; an empty
  // function removes it.
  void set_waker(std::function<void()> waker) {
    std::lock_guard lock(mutex_);
    waker_ = std::move(waker);
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::function<void()> waker_;
};

}  // namespace vusk::fuse
