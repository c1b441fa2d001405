#pragma once
// RepositoryEvents: where a repository sends what its watch and audit event
// loops deliver. A backend only posts; sending never blocks, and a message
// posted after the loops have ended is dropped (a subscription then fails
// with "channel closed" and releases its output and framer). Lines travel
// without their line end.
//
// EventQueues is the real one: the two unbounded queues of the loops.
// Messages posted before start_loops wait in the queues.

#include <atomic>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "vusk/common/result.hpp"
#include "vusk/vuskd/acl/acl_manager.hpp"
#include "vusk/vuskd/repository/events/broadcast_messages.hpp"
#include "vusk/vuskd/repository/events/event_loops.hpp"
#include "vusk/vuskd/repository/loop_executor.hpp"

namespace vusk::vuskd::repository {

class RepositoryEvents {
 public:
  virtual ~RepositoryEvents() = default;

  // Watch queue, in the order the loop must see them.
  virtual void hot_swap_acl(std::shared_ptr<const acl::AclManager> manager) = 0;
  virtual void revalidate_group(std::string group, std::set<std::string> member_keys) = 0;
  virtual void watch_event(std::string line) = 0;
  virtual Result<void> subscribe_watch(events::WatchSubscribe subscribe) = 0;
  // Audit queue.
  virtual void audit_line(std::string line) = 0;
  virtual Result<void> subscribe_audit(events::AuditSubscribe subscribe) = 0;
};

class EventQueues final : public RepositoryEvents {
 public:
  EventQueues();

  // Starts the watch loop, then the audit loop, each owning its queue's
  // receiving end. Only the first call starts anything.
  void start_loops(const LoopExecutor& executor, events::LoopOptions options = {});

  void hot_swap_acl(std::shared_ptr<const acl::AclManager> manager) override;
  void revalidate_group(std::string group, std::set<std::string> member_keys) override;
  void watch_event(std::string line) override;
  Result<void> subscribe_watch(events::WatchSubscribe subscribe) override;
  void audit_line(std::string line) override;
  Result<void> subscribe_audit(events::AuditSubscribe subscribe) override;

 private:
  events::WatchSender watch_;
  events::AuditSender audit_;
  std::optional<events::WatchReceiver> watch_receiver_;
  std::optional<events::AuditReceiver> audit_receiver_;
  // Set, for good, just before the first subscription is queued. Until
  // then a watch or audit line reaches no one (the loops keep nothing for
  // subscribers still to come), so it is neither queued nor wakes a loop.
  std::atomic<bool> watched_{false};
  std::atomic<bool> audited_{false};
};

}  // namespace vusk::vuskd::repository
