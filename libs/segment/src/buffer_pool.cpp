#include "vusk/segment/buffer_pool.hpp"

#include <atomic>

namespace vusk::segment {

std::shared_ptr<const std::string> BufferPool::copy(std::string_view bytes) {
  // Buffers go back about in the order they were handed out: the search
  // goes on from the last one taken.
  for (std::size_t i = 0; i < buffers_.size(); ++i) {
    std::shared_ptr<std::string>& buffer = buffers_[(next_ + i) % buffers_.size()];
    if (buffer.use_count() != 1) continue;
    // The last other holder's reads of the old bytes come before the
    // writes below.
    std::atomic_thread_fence(std::memory_order_acquire);
    next_ = (next_ + i + 1) % buffers_.size();
    buffer->assign(bytes);
    return buffer;
  }
  auto fresh = std::make_shared<std::string>(bytes);
  if (buffers_.size() < most_) buffers_.push_back(fresh);
  return fresh;
}

}  // namespace vusk::segment
