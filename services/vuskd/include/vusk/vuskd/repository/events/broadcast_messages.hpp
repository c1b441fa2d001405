#pragma once
// The messages of the watch and audit event loops and the queues that carry
// them. A repository makes both queues when it starts, keeps the senders,
// and hands the receivers to start_watch_loop / start_audit_loop
// (event_loops.hpp); messages sent before a loop starts wait in its queue.
//
// Sending never blocks and fails only once the loop has ended. Lines travel
// without their line end; the loops add it when they deliver.

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <variant>

#include "vusk/common/result.hpp"
#include "vusk/packet/packet_framer.hpp"
#include "vusk/segment/message_queue.hpp"
#include "vusk/vuskd/acl/acl_manager.hpp"
#include "vusk/vuskd/acl/identity.hpp"

namespace vusk::segment {
class SubscriberOutput;
}

namespace vusk::vuskd::repository::events {

// Watch queue: access swap, group revalidation, subscribe, event.

// Every watch subscriber judges later lines with this manager.
struct HotSwapAcl {
  std::shared_ptr<const acl::AclManager> acl;
};

// A group's member list changed: its members whose key is not in `members`
// are dropped, its guests whose key is in it become members.
struct RevalidateGroup {
  std::string group;
  std::set<std::string> members;  // verification key texts
};

// The subscribe messages own their output, which only the units that
// write to it see whole: they are made, moved and dropped out of line.
struct WatchSubscribe {
  WatchSubscribe(std::string prefix, acl::Identity identity,
                 std::unique_ptr<segment::SubscriberOutput> output,
                 std::unique_ptr<packet::PacketFramer> framer,
                 std::shared_ptr<const acl::AclManager> acl);
  WatchSubscribe(WatchSubscribe&& other) noexcept;
  WatchSubscribe& operator=(WatchSubscribe&& other) noexcept;
  ~WatchSubscribe();

  std::string prefix;  // begins with "//"
  acl::Identity identity;
  std::unique_ptr<segment::SubscriberOutput> output;
  std::unique_ptr<packet::PacketFramer> framer;
  std::shared_ptr<const acl::AclManager> acl;  // the manager current at subscription
};

// One watch line: "+ <vc>" or "- <vc>".
struct WatchEvent {
  std::string line;
};

using WatchBroadcastMessage = std::variant<HotSwapAcl, RevalidateGroup, WatchSubscribe, WatchEvent>;

// Audit queue: subscribe, line.

struct AuditSubscribe {
  AuditSubscribe(std::string filter, std::unique_ptr<segment::SubscriberOutput> output,
                 std::unique_ptr<packet::PacketFramer> framer);
  AuditSubscribe(AuditSubscribe&& other) noexcept;
  AuditSubscribe& operator=(AuditSubscribe&& other) noexcept;
  ~AuditSubscribe();

  std::string filter;
  std::unique_ptr<segment::SubscriberOutput> output;
  std::unique_ptr<packet::PacketFramer> framer;
};

// One audit line: "|<command>|<identity name>|<target>".
struct AuditLine {
  std::string line;
};

using LogBroadcastMessage = std::variant<AuditSubscribe, AuditLine>;

using WatchSender = segment::QueueSender<WatchBroadcastMessage>;
using WatchReceiver = segment::QueueReceiver<WatchBroadcastMessage>;
using AuditSender = segment::QueueSender<LogBroadcastMessage>;
using AuditReceiver = segment::QueueReceiver<LogBroadcastMessage>;

inline std::pair<WatchSender, WatchReceiver> make_watch_queue() {
  return segment::make_queue<WatchBroadcastMessage>();
}
inline std::pair<AuditSender, AuditReceiver> make_audit_queue() {
  return segment::make_queue<LogBroadcastMessage>();
}

// The message of a closed queue, as the subscribe operations report it.
inline constexpr std::string_view kChannelClosed = "channel closed";

// Sends a subscribe message; fails with "channel closed" (releasing the
// output and framer) when the loop has ended.
Result<void> send_subscribe(const WatchSender& sender, WatchSubscribe subscribe);
Result<void> send_subscribe(const AuditSender& sender, AuditSubscribe subscribe);

}  // namespace vusk::vuskd::repository::events
