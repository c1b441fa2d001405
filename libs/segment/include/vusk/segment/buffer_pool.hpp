#pragma once
// BufferPool: buffers for bytes handed on to others by shared pointer (the
// relay's Data), each used again once nobody else holds it. A publisher
// that copies every read into a fresh buffer faults in fresh pages for
// every byte of its stream; from the pool, the same pages come back.
//
// Keeps at most `most` buffers; when all of them are still held, a fresh
// buffer that the pool does not keep. For one thread; the holders may drop
// their pointers on any thread.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vusk::segment {

class BufferPool {
 public:
  explicit BufferPool(std::size_t most) : most_(most) {}

  // A buffer holding a copy of `bytes`, shared with nobody yet.
  std::shared_ptr<const std::string> copy(std::string_view bytes);

  // Buffers kept (for tests).
  std::size_t kept() const { return buffers_.size(); }

 private:
  std::size_t most_;
  std::size_t next_ = 0;  // where the search for a free buffer begins
  std::vector<std::shared_ptr<std::string>> buffers_;
};

}  // namespace vusk::segment
