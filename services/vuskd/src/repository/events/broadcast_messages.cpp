#include "vusk/vuskd/repository/events/broadcast_messages.hpp"
#include "vusk/common/fail.hpp"

namespace vusk::vuskd::repository::events {

Result<void> send_subscribe(const WatchSender& sender, WatchSubscribe subscribe) {
  if (!sender.send(std::move(subscribe))) return fail(std::string(kChannelClosed));
  return {};
}

Result<void> send_subscribe(const AuditSender& sender, AuditSubscribe subscribe) {
  if (!sender.send(std::move(subscribe))) return fail(std::string(kChannelClosed));
  return {};
}

}  // namespace vusk::vuskd::repository::events
