// The live half every backend shares: the watch and audit subscriptions,
// whose outputs the event loops write, and the stream relay task.

#include "vusk/common/fail.hpp"
#include "vusk/segment/stream_relay.hpp"
#include "vusk/segment/subscriber_output.hpp"
#include "vusk/vuskd/repository/loop_executor_asio.hpp"
#include "vusk/vuskd/repository/repository_core.hpp"
#include "vusk/vuskd/repository/store_rules.hpp"

namespace vusk::vuskd::repository {

void RepositoryCore::start_relay(const LoopExecutor& executor, std::size_t queue_limit) {
  // The relay is spawned on the executor with queue_limit bounding its queue. stream_relay
  // dereferences relay_ unchecked, so this must run first.
  relay_ = std::make_shared<segment::StreamRelay>(segment::StreamRelay::spawn(
      executor.get(), segment::StreamRelayOptions{.queue_limit = queue_limit}));
}

Result<void> RepositoryCore::subscribe_watch(std::unique_ptr<segment::SubscriberOutput> output,
                                             std::unique_ptr<packet::PacketFramer> framer,
                                             std::string_view prefix,
                                             const acl::Identity& identity) {
  // A rejected prefix returns before anything is logged or subscribed.
  VUSK_TRY(check_watch_prefix(prefix));
  log_admin_event(audit_line(command::kWatch, identity, prefix));
  // The ACL snapshot that acl() holds at this moment is passed along with the subscription.
  return events_->subscribe_watch(events::WatchSubscribe{
      std::string(prefix), identity, std::move(output), std::move(framer), acl()});
}

Result<void> RepositoryCore::subscribe_audit(std::unique_ptr<segment::SubscriberOutput> output,
                                             std::unique_ptr<packet::PacketFramer> framer,
                                             std::string_view filter,
                                             const acl::Identity& identity) {
  VUSK_TRY(check_audit_subscriber(identity));
  // The subscription is written to the admin log only for identities that logs_audit_subscription
  // selects; the check above applies to all.
  if (logs_audit_subscription(identity)) {
    log_admin_event(audit_line(command::kAudit, identity, filter));
  }
  // Unlike a watch subscription, an audit subscription carries no identity and no ACL snapshot,
  // only the filter, the output and the framer.
  return events_->subscribe_audit(
      events::AuditSubscribe{std::string(filter), std::move(output), std::move(framer)});
}

segment::StreamRelay& RepositoryCore::stream_relay() { return *relay_; }

}  // namespace vusk::vuskd::repository
