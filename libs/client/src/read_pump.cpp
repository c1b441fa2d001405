#include "vusk/client/read_pump.hpp"

#include <algorithm>
#include <utility>

namespace vusk::client {
ReadPump::ReadPump(BufferedStream& input, std::size_t block_size, std::size_t limit)
    : input_(input),
      block_size_(block_size),
      limit_(std::max(limit, block_size)),
      // Every spent block is kept: a reader that fell behind by a whole
      // queue refills those blocks next time instead of zero-filling and
      // faulting in fresh ones while it must catch up. No more blocks than
      // a full queue holds are ever allocated, so this keeps, not adds.
      spare_most_(limit_ / block_size_ + 1) {
  thread_ = std::thread([this] { run(); });
}

ReadPump::~ReadPump() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  // Wakes a read waiting on the socket; the thread then sees stopping_.
  input_.stream().shutdown_read();
  thread_.join();
}

void ReadPump::run() {
  for (;;) {
    std::vector<std::uint8_t> block;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return stopping_ || queued_ < limit_; });
      if (stopping_) return;
      if (!spare_.empty()) {
        block = std::move(spare_.back());
        spare_.pop_back();
      }
    }
    block.resize(block_size_);
    auto n = input_.read(block);
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    if (!n || *n == 0) {
      if (n) {
        last_.emplace(End{});
      } else {
        last_.emplace(n.error());
      }
      changed_.notify_all();
      return;
    }
    // A short read would pin a whole block's memory: copy it out instead.
    if (*n < block_size_ / 4) {
      std::vector<std::uint8_t> small(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(*n));
      if (spare_.size() < spare_most_) spare_.push_back(std::move(block));
      block = std::move(small);
    } else {
      block.resize(*n);
    }
    queued_ += block.capacity();
    blocks_.push_back(std::move(block));
    changed_.notify_all();
  }
}

ReadPump::Item ReadPump::next() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return !blocks_.empty() || last_.has_value(); });
  if (blocks_.empty()) return *last_;
  std::vector<std::uint8_t> block = std::move(blocks_.front());
  blocks_.pop_front();
  queued_ -= block.capacity();
  changed_.notify_all();
  return block;
}

void ReadPump::recycle(std::vector<std::uint8_t> block) {
  if (block.capacity() < block_size_) return;
  std::lock_guard lock(mutex_);
  if (spare_.size() < spare_most_) spare_.push_back(std::move(block));
}

}  // namespace vusk::client
