#pragma once
// WritePump: writes byte blocks to a stream on a thread of its own, so the
// owner goes on building what comes next while its peer reads nothing for
// a while (a daemon storing a stream's segment takes no bytes meanwhile).
// The queue is bounded: a full one makes push wait, which is the old
// back-pressure.
//
// Small blocks do not each wake the thread: once it has written all it
// had, it lingers up to kLinger for more, and is woken early only by a
// queue of kWakeBytes, an urgent block (one that ends what the peer waits
// for) or finish; only a thread that waited out its linger is woken by any
// block. A steady flow of small writes thus costs a wake-up per kWakeBytes,
// not one per block, and no byte waits more than kLinger. Blocks are written whole and in order, each as one
// write_all, so the peer sees the same bytes (and WebSocket frames) as
// from writes made in place. The first failed write stops the thread;
// every later push and finish returns its error.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "vusk/client/sync_stream.hpp"

namespace vusk::client {

class WritePump {
 public:
  static constexpr std::size_t kWakeBytes = 256 * 1024;
  static constexpr std::chrono::milliseconds kLinger{1};

  // `limit`: the most bytes queued and not yet written; a larger block
  // is still taken once the queue is empty.
  WritePump(SyncStream& output, std::size_t limit);
  WritePump(const WritePump&) = delete;
  WritePump& operator=(const WritePump&) = delete;
  // Writes what is queued (until a write fails), then joins the thread.
  ~WritePump();

  // Queues a block, waiting for room; the error of an earlier write
  // instead (the block is then dropped). `urgent`: written without
  // lingering.
  IoResult<void> push(std::string block, bool urgent = false);
  // Waits until every queued block is written; the error of a failed one.
  IoResult<void> finish();

 private:
  void run();

  SyncStream& output_;
  const std::size_t limit_;
  std::mutex mutex_;
  std::condition_variable room_;   // the owner waits here
  std::condition_variable work_;   // the thread waits here
  std::deque<std::string> blocks_;
  std::size_t queued_ = 0;  // bytes queued or being written
  std::optional<IoError> error_;
  bool owner_waiting_ = false;
  enum class Idle { No, Lingering, Asleep };
  Idle idle_ = Idle::No;
  bool urgent_ = false;  // an urgent block or a finish waits
  bool closing_ = false;
  std::thread thread_;
};

}  // namespace vusk::client
