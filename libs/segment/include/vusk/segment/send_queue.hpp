#pragma once
// SendQueue: the bytes waiting to go out to one subscriber, bounded in
// bytes. A loop appends; the subscriber's writer takes from the front.
//
// The bound is what keeps a slow reader from growing memory without limit:
// an append that would take the queue past it is refused, and the caller
// drops that subscriber as after a failed write. Bytes the process already
// holds for other reasons (a stream's segment in progress) or closing bytes
// may be appended past the bound; they never count against it, neither
// then nor later.
//
// Copied appends are gathered into chunks of up to kSendQueueChunk bytes,
// so many small lines cost about their own size. The front chunk is never
// changed by an append: its bytes may be in the middle of a write.

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

namespace vusk::segment {

// What one subscriber may have waiting before it is dropped.
inline constexpr std::size_t kSubscriberQueueLimit = 16 * 1024 * 1024;
// How long one write to a subscriber may go without progress before it
// counts as failed.
inline constexpr std::chrono::milliseconds kSubscriberWriteTimeout{5000};
// Copied appends are gathered into chunks of about this size.
inline constexpr std::size_t kSendQueueChunk = 64 * 1024;

class SendQueue {
 public:
  using SharedBytes = std::shared_ptr<const std::string>;

  explicit SendQueue(std::size_t limit = kSubscriberQueueLimit) : limit_(limit) {}

  // Appends a copy of `bytes`; false, with nothing appended, when the queue
  // would then hold more than its limit.
  bool push(std::string_view bytes);
  // Appends a shared buffer without copying it, under the same bound.
  bool push(SharedBytes bytes);
  // Appends past the bound.
  void push_unbounded(std::string_view bytes);
  void push_unbounded(SharedBytes bytes);

  // The next bytes to write: the rest of the front chunk (empty when the
  // queue is empty). Valid until the next consume or clear.
  std::string_view front() const;
  // Marks the first `n` bytes of front() as written.
  void consume(std::size_t n);
  // Drops everything, releasing the memory.
  void clear();

  // Every byte queued, and those of them that count against the bound.
  std::size_t size() const { return size_; }
  std::size_t counted() const { return counted_; }
  bool empty() const { return size_ == 0; }
  std::size_t limit() const { return limit_; }

 private:
  struct Chunk {
    SharedBytes shared;  // when set, the bytes; otherwise `owned`
    std::string owned;
    std::size_t offset = 0;
    bool counted = true;

    std::string_view bytes() const { return shared ? std::string_view(*shared) : owned; }
  };

  bool fits(std::size_t n) const { return n <= limit_ && counted_ <= limit_ - n; }
  void append_copy(std::string_view bytes, bool counted);
  void append_shared(SharedBytes bytes, bool counted);

  std::size_t limit_;
  std::size_t size_ = 0;
  std::size_t counted_ = 0;
  std::deque<Chunk> chunks_;
};

}  // namespace vusk::segment
