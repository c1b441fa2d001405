#pragma once
// The watch and audit event loops of a repository. Each loop is one task on
// its own strand of the executor it is started on; it alone owns its
// subscribers, takes its messages one at a time in queue order, and ticks
// every 100 ms to close and drop subscribers whose peer has gone. It ends,
// dropping its subscribers without closing bytes, when every sender of its
// queue is gone and the queue is empty.
//
// A loop only queues lines; each subscriber's own writer sends them (see
// subscriber_core.hpp), so a slow reader delays no other subscriber. A
// subscriber whose queue would pass its bound, or whose output takes
// nothing within the write timeout, is dropped as after a failed write.

#include <chrono>
#include <cstddef>
#include <string>

#include "vusk/segment/send_queue.hpp"
#include "vusk/vuskd/repository/events/broadcast_messages.hpp"
#include "vusk/vuskd/repository/loop_executor.hpp"

namespace vusk::vuskd::repository::events {

struct LoopOptions {
  std::chrono::milliseconds write_timeout = segment::kSubscriberWriteTimeout;
  // Bytes one subscriber may have waiting before it is dropped.
  std::size_t queue_limit = segment::kSubscriberQueueLimit;
  // When set, the task logs at debug level under this target
  // "<WATCH|AUDIT> broadcaster task started (<label>)" before the loop and
  // "... task exiting (<label>)" after it.
  std::string task_log_target{};
  std::string task_log_label{};
};

// Starts the loop as a detached task on a new strand of `executor` and
// returns at once.
void start_watch_loop(const LoopExecutor& executor, WatchReceiver receiver,
                      LoopOptions options = {});
void start_audit_loop(const LoopExecutor& executor, AuditReceiver receiver,
                      LoopOptions options = {});

}  // namespace vusk::vuskd::repository::events
