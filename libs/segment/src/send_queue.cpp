/*
 * Queues outgoing bytes as a deque of chunks, each either an owned copy or a shared buffer, and
 * tracks the total size and its counted part. push checks fits and marks bytes counted;
 * push_unbounded does neither. front gives the unwritten rest of the first chunk, and consume
 * moves past written bytes, dropping each chunk once it is fully written.
 */
#include "vusk/segment/send_queue.hpp"

#include <utility>

namespace vusk::segment {

bool SendQueue::push(std::string_view bytes) {
  if (!fits(bytes.size())) return false;
  append_copy(bytes, true);
  return true;
}

bool SendQueue::push(SharedBytes bytes) {
  // A null buffer queues nothing and counts as accepted.
  if (!bytes) return true;
  if (!fits(bytes->size())) return false;
  append_shared(std::move(bytes), true);
  return true;
}

void SendQueue::push_unbounded(std::string_view bytes) { append_copy(bytes, false); }

void SendQueue::push_unbounded(SharedBytes bytes) {
  if (bytes) append_shared(std::move(bytes), false);
}

void SendQueue::append_copy(std::string_view bytes, bool counted) {
  if (bytes.empty()) return;
  // Only a chunk behind the front may grow: the front's bytes may be in
  // the middle of a write.
  if (chunks_.size() >= 2 && !chunks_.back().shared && chunks_.back().counted == counted &&
      chunks_.back().owned.size() + bytes.size() <= kSendQueueChunk) {
    chunks_.back().owned.append(bytes);
  } else {
    chunks_.push_back(Chunk{nullptr, std::string(bytes), 0, counted});
  }
  size_ += bytes.size();
  if (counted) counted_ += bytes.size();
}

void SendQueue::append_shared(SharedBytes bytes, bool counted) {
  if (bytes->empty()) return;
  size_ += bytes->size();
  if (counted) counted_ += bytes->size();
  chunks_.push_back(Chunk{std::move(bytes), {}, 0, counted});
}

std::string_view SendQueue::front() const {
  if (chunks_.empty()) return {};
  return chunks_.front().bytes().substr(chunks_.front().offset);
}

void SendQueue::consume(std::size_t n) {
  // A consume larger than what is queued stops once the queue is empty.
  while (n > 0 && !chunks_.empty()) {
    Chunk& chunk = chunks_.front();
    const std::size_t left = chunk.bytes().size() - chunk.offset;
    const std::size_t taken = n < left ? n : left;
    chunk.offset += taken;
    size_ -= taken;
    if (chunk.counted) counted_ -= taken;
    n -= taken;
    if (chunk.offset == chunk.bytes().size()) chunks_.pop_front();
  }
}

void SendQueue::clear() {
  // Swapping with an empty deque releases its storage, which clear alone need not do.
  std::deque<Chunk>().swap(chunks_);
  size_ = 0;
  counted_ = 0;
}

}  // namespace vusk::segment
