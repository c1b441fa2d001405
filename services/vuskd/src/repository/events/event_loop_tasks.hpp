#pragma once
// The watch and audit loops themselves (see event_loops.hpp): the coroutine
// bodies that start_watch_loop and start_audit_loop run, each the only
// owner of its subscribers.

#include <chrono>
#include <cstddef>
#include <set>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "vusk/segment/subscriber_core.hpp"
#include "vusk/vuskd/repository/events/broadcast_messages.hpp"

namespace vusk::vuskd::repository::events {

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
