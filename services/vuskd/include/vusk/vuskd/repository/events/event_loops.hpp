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
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "vusk/segment/subscriber_core.hpp"
#include "vusk/vuskd/repository/events/broadcast_messages.hpp"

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
void start_watch_loop(const asio::any_io_executor& executor, WatchReceiver receiver,
                      LoopOptions options = {});
void start_audit_loop(const asio::any_io_executor& executor, AuditReceiver receiver,
                      LoopOptions options = {});

struct WatchSubscriber {
  std::string prefix;
  segment::SubscriberCore core;
  acl::Identity identity;
  std::shared_ptr<const acl::AclManager> acl;
};

struct AuditSubscriber {
  std::string filter;
  segment::SubscriberCore core;
};

class WatchEventLoop {
 public:
  WatchEventLoop(WatchReceiver receiver, std::chrono::milliseconds write_timeout,
                 std::size_t queue_limit = segment::kSubscriberQueueLimit)
      : receiver_(std::move(receiver)), write_timeout_(write_timeout), queue_limit_(queue_limit) {}

  // Runs until the queue is closed; must run on a strand.
  asio::awaitable<void> run();

  void hot_swap_acl(const std::shared_ptr<const acl::AclManager>& acl);
  // Drops the group's members whose key is not in `members` (no closing
  // bytes); makes the group's guests whose key is in it members.
  void revalidate_group(const std::string& group, const std::set<std::string>& members);
  // Sends "<line>\n" to every live subscriber whose prefix is a byte prefix
  // of the line's coordinate and who may list that coordinate. A permission
  // error or a failed send drops the subscriber, as does an earlier failure
  // of its writer.
  asio::awaitable<void> broadcast(const std::string& line);

 private:
  asio::awaitable<void> add(WatchSubscribe subscribe);

  WatchReceiver receiver_;
  std::chrono::milliseconds write_timeout_;
  std::size_t queue_limit_;
  std::vector<WatchSubscriber> subscribers_;
};

class AuditEventLoop {
 public:
  AuditEventLoop(AuditReceiver receiver, std::chrono::milliseconds write_timeout,
                 std::size_t queue_limit = segment::kSubscriberQueueLimit)
      : receiver_(std::move(receiver)), write_timeout_(write_timeout), queue_limit_(queue_limit) {}

  asio::awaitable<void> run();

  // Sends "<line>\n" to every live subscriber whose filter selects it; a
  // failed send drops the subscriber.
  asio::awaitable<void> broadcast(const std::string& line);

 private:
  asio::awaitable<void> add(AuditSubscribe subscribe);

  AuditReceiver receiver_;
  std::chrono::milliseconds write_timeout_;
  std::size_t queue_limit_;
  std::vector<AuditSubscriber> subscribers_;
};

}  // namespace vusk::vuskd::repository::events
