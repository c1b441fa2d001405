#pragma once
// SegmentHashWorker: hashes the data of the segment a publisher is sending
// (TrailerHashAhead) on the blocking pool, a batch at a time, while the
// publisher loop goes on reading, so that neither the reading nor the
// conversion at the segment's end waits for most of that hashing.
//
// The loop offers the segment's bytes after each read; they must stay where
// they are, unchanged, until settle() returns (before the buffer grows,
// moves or is cleared, and before the worker goes). settle() takes back a
// batch that no pool thread has started (the conversion hashes those bytes
// instead), so it never waits for a pool thread to come free, only for a
// batch already being hashed; then the TrailerHashAhead is the caller's
// until the next offer. One batch at a time: a publisher occupies at most
// one pool thread ahead of its conversion.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "vusk/packet/trailer_hash_ahead.hpp"
#include "socket/blocking_executor.hpp"

namespace vusk::vuskd::commands {

class SegmentHashWorker {
 public:
  explicit SegmentHashWorker(socket::BlockingExecutor pool);
  ~SegmentHashWorker();  // settles
  SegmentHashWorker(const SegmentHashWorker&) = delete;
  SegmentHashWorker& operator=(const SegmentHashWorker&) = delete;

  // The current segment's bytes so far (see above). Never waits.
  void offer(std::string_view segment);
  // Takes back a batch not yet started, waits for one being hashed.
  packet::TrailerHashAhead& settle();

 private:
  // What the posted batch and the worker share; the batch may run after
  // the worker is gone only once settle() took it back, and then does
  // nothing.
  struct State {
    std::mutex mutex;
    std::condition_variable done;
    packet::TrailerHashAhead ahead;
    std::optional<packet::TrailerHashAhead::Batch> batch;  // posted, not finished
    std::string_view bytes;
    bool running = false;
    // Which post the batch belongs to: a post whose batch was taken back
    // finds another number here and leaves the batch to its own post.
    std::uint64_t ticket = 0;
  };
  static void run(const std::shared_ptr<State>& state, std::uint64_t ticket);

  socket::BlockingExecutor pool_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace vusk::vuskd::commands
