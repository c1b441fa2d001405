/*
 * Fronts the watch and audit event loops. The constructor makes both queues, keeps each sender and
 * parks each receiver until start_loops hands it to its loop. Producers then push ACL swaps, group
 * revalidations, watch lines and audit lines through the senders. Watch and audit lines are
 * dropped until the first subscription of that kind sets its flag.
 */
#include "vusk/vuskd/repository/repository_events.hpp"

namespace vusk::vuskd::repository {

EventQueues::EventQueues() {
  auto [watch_sender, watch_receiver] = events::make_watch_queue();
  auto [audit_sender, audit_receiver] = events::make_audit_queue();
  watch_ = std::move(watch_sender);
  audit_ = std::move(audit_sender);
  watch_receiver_.emplace(std::move(watch_receiver));
  audit_receiver_.emplace(std::move(audit_receiver));
}

void EventQueues::start_loops(const LoopExecutor& executor, events::LoopOptions options) {
  if (watch_receiver_) {
    events::start_watch_loop(executor, std::move(*watch_receiver_), options);
    // Resetting the moved-from receiver makes a second start_loops call start no second loop.
    watch_receiver_.reset();
  }
  if (audit_receiver_) {
    events::start_audit_loop(executor, std::move(*audit_receiver_), options);
    audit_receiver_.reset();
  }
}

void EventQueues::hot_swap_acl(std::shared_ptr<const acl::AclManager> manager) {
  watch_.send(events::HotSwapAcl{std::move(manager)});
}

void EventQueues::revalidate_group(std::string group, std::set<std::string> member_keys) {
  watch_.send(events::RevalidateGroup{std::move(group), std::move(member_keys)});
}

void EventQueues::watch_event(std::string line) {
  // Before any watch subscription has set the flag, lines are dropped here and never queued.
  if (!watched_.load()) return;
  const bool sent = watch_.send(events::WatchEvent{std::move(line)});
  (void)sent;  // a closed queue means the loop has ended: the line is dropped
}

Result<void> EventQueues::subscribe_watch(events::WatchSubscribe subscribe) {
  watched_.store(true);
  return events::send_subscribe(watch_, std::move(subscribe));
}

void EventQueues::audit_line(std::string line) {
  if (!audited_.load()) return;
  audit_.send(events::AuditLine{std::move(line)});
}

Result<void> EventQueues::subscribe_audit(events::AuditSubscribe subscribe) {
  audited_.store(true);
  return events::send_subscribe(audit_, std::move(subscribe));
}

}  // namespace vusk::vuskd::repository
