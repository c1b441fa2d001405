/*
 * Builds the subscribe messages for the watch and audit loops and posts them to a loop's sender.
 * Each constructor only moves its arguments into the fields, and the move operations and
 * destructors are defaulted here, out of line. The send_subscribe overloads turn a refused send
 * into a failure carrying kChannelClosed, and an accepted one into an empty success.
 */
#include "vusk/vuskd/repository/events/broadcast_messages.hpp"

#include "vusk/common/fail.hpp"
#include "vusk/segment/subscriber_output.hpp"

namespace vusk::vuskd::repository::events {

WatchSubscribe::WatchSubscribe(std::string prefix, acl::Identity identity,
                               std::unique_ptr<segment::SubscriberOutput> output,
                               std::unique_ptr<packet::PacketFramer> framer,
                               std::shared_ptr<const acl::AclManager> acl)
    : prefix(std::move(prefix)),
      identity(std::move(identity)),
      output(std::move(output)),
      framer(std::move(framer)),
      acl(std::move(acl)) {}
WatchSubscribe::WatchSubscribe(WatchSubscribe&& other) noexcept = default;
WatchSubscribe& WatchSubscribe::operator=(WatchSubscribe&& other) noexcept = default;
WatchSubscribe::~WatchSubscribe() = default;

AuditSubscribe::AuditSubscribe(std::string filter,
                               std::unique_ptr<segment::SubscriberOutput> output,
                               std::unique_ptr<packet::PacketFramer> framer)
    : filter(std::move(filter)), output(std::move(output)), framer(std::move(framer)) {}
AuditSubscribe::AuditSubscribe(AuditSubscribe&& other) noexcept = default;
AuditSubscribe& AuditSubscribe::operator=(AuditSubscribe&& other) noexcept = default;
AuditSubscribe::~AuditSubscribe() = default;

Result<void> send_subscribe(const WatchSender& sender, WatchSubscribe subscribe) {
  // A false return from send means the loop's channel no longer takes messages; the caller gets
  // the kChannelClosed text as its error.
  if (!sender.send(std::move(subscribe))) return fail(std::string(kChannelClosed));
  return {};
}

Result<void> send_subscribe(const AuditSender& sender, AuditSubscribe subscribe) {
  if (!sender.send(std::move(subscribe))) return fail(std::string(kChannelClosed));
  return {};
}

}  // namespace vusk::vuskd::repository::events
