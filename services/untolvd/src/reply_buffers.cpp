/*
 * Keeps one spare reply buffer under a mutex. take hands it out and leaves an empty string. give
 * keeps the buffer with the larger capacity.
 */
#include "vusk/untolvd/reply_buffers.hpp"

#include <utility>

namespace vusk::untolvd {

std::string ReplyBuffers::take() {
  const std::lock_guard lock(mutex_);
  return std::exchange(kept_, std::string());
}

void ReplyBuffers::give(std::string buffer) {
  const std::lock_guard lock(mutex_);
  // Capacity, not size, decides which buffer is kept. The smaller buffer is simply destroyed.
  if (buffer.capacity() > kept_.capacity()) kept_ = std::move(buffer);
}

}  // namespace vusk::untolvd
