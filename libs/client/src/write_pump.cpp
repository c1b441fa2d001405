#include "vusk/client/write_pump.hpp"

#include <utility>

namespace vusk::client {

WritePump::WritePump(SyncStream& output, std::size_t limit) : output_(output), limit_(limit) {
  thread_ = std::thread([this] { run(); });
}

WritePump::~WritePump() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  work_.notify_one();
  thread_.join();
}

void WritePump::run() {
  std::deque<std::string> taken;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      if (blocks_.empty() && !closing_) {
        // Small blocks gather for a while before one wake-up takes them all.
        idle_ = Idle::Lingering;
        work_.wait_for(lock, kLinger, [&] {
          return closing_ || (!blocks_.empty() && (urgent_ || queued_ >= kWakeBytes));
        });
        if (blocks_.empty() && !closing_) {
          idle_ = Idle::Asleep;
          work_.wait(lock, [&] { return !blocks_.empty() || closing_; });
        }
        idle_ = Idle::No;
      }
      if (blocks_.empty()) return;  // closing, everything written
      urgent_ = false;
      taken.swap(blocks_);
    }
    // Written without the lock, so the owner queues the next blocks
    // meanwhile; each written block frees its room at once.
    while (!taken.empty()) {
      const std::size_t size = taken.front().size();
      IoResult<void> written = output_.write_all(taken.front());
      taken.pop_front();
      std::lock_guard lock(mutex_);
      queued_ -= size;
      if (!written) {
        error_ = std::move(written).error();
        for (const std::string& dropped : taken) queued_ -= dropped.size();
        for (const std::string& dropped : blocks_) queued_ -= dropped.size();
        taken.clear();
        blocks_.clear();
        room_.notify_all();
        return;
      }
      // Woken at half the limit, not at every block, so the two threads
      // do not trade a wake-up per block.
      if (owner_waiting_ && (queued_ <= limit_ / 2 || queued_ == 0)) room_.notify_all();
    }
  }
}

IoResult<void> WritePump::push(std::string block, bool urgent) {
  if (block.empty()) {
    std::lock_guard lock(mutex_);
    if (error_) return Unexpected(*error_);
    return {};
  }
  std::unique_lock lock(mutex_);
  owner_waiting_ = true;
  room_.wait(lock, [&] { return error_ || queued_ == 0 || queued_ + block.size() <= limit_; });
  owner_waiting_ = false;
  if (error_) return Unexpected(*error_);
  queued_ += block.size();
  blocks_.push_back(std::move(block));
  urgent_ = urgent_ || urgent;
  if (idle_ == Idle::Asleep ||
      (idle_ == Idle::Lingering && (urgent_ || queued_ >= kWakeBytes))) {
    work_.notify_one();
  }
  return {};
}

IoResult<void> WritePump::finish() {
  std::unique_lock lock(mutex_);
  if (!blocks_.empty()) {
    urgent_ = true;
    work_.notify_one();
  }
  owner_waiting_ = true;
  room_.wait(lock, [&] { return error_ || queued_ == 0; });
  owner_waiting_ = false;
  if (error_) return Unexpected(*error_);
  return {};
}

}  // namespace vusk::client
