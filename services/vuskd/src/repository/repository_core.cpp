// The storage-independent operations every backend answers alike: the
// permission checks and audit lines around reads. The subscriptions and the
// stream relay, which run on the executor, are in repository_subscriptions.cpp.

#include "vusk/vuskd/repository/repository_core.hpp"

#include <fmt/format.h>

#include "admin_state.hpp"
#include "vusk/common/fail.hpp"
#include "vusk/common/log.hpp"
#include "vusk/packet/tai.hpp"
#include "vusk/vuskd/repository/bootstrap.hpp"
#include "vusk/vuskd/repository/store_rules.hpp"

namespace vusk::vuskd::repository {

// Without event queues in the options, the core makes its own; their loops run only once
// `start_event_loops` is called. The relay starts here.
RepositoryCore::RepositoryCore(const RepositoryOptions& options,
                               const LoopExecutor& executor, std::string log_target,
                               events::LoopOptions loops)
    : now_(options.now_tai_seconds),
      log_(vusk::log::get(log_target)),
      loops_(std::move(loops)),
      events_(options.events),
      acl_(std::make_shared<const acl::AclManager>()),
      name_(std::make_shared<const std::string>("localhost")) {
  loops_.queue_limit = options.subscriber_queue_limit;
  if (!events_) {
    own_queues_ = std::make_shared<EventQueues>();
    events_ = own_queues_;
  }
  start_relay(executor, options.subscriber_queue_limit);
}

RepositoryCore::~RepositoryCore() = default;

void RepositoryCore::start_event_loops(const LoopExecutor& executor) {
  // Only queues this core made get loops; queues passed in through the options are left alone.
  if (own_queues_) own_queues_->start_loops(executor, loops_);
}

std::uint64_t RepositoryCore::now_tai_seconds() const {
  // An injected clock from the options replaces the real TAI clock.
  return now_ ? now_() : packet::current_tai_seconds();
}

Result<void> RepositoryCore::bootstrap_ring0(const RepositoryOptions& options) {
  std::optional<std::string_view> phc;
  // The view points into `options`, which must outlive the bootstrap call.
  if (options.phc) phc = *options.phc;
  return bootstrap::run_bootstrap(*this, phc, options.ring0_bootstrap_token);
}

void RepositoryCore::log_admin_event(std::string line) { events_->audit_line(std::move(line)); }

Result<std::string> RepositoryCore::get(const packet::URC& urc, const acl::Identity& identity) {
  VUSK_ASSIGN_OR_RETURN(PacketBody body, get_body(urc, identity));
  // Goes through `get_body`, so the permission check and the audit line happen there once.
  return packet_body_bytes(std::move(body));
}

Result<PacketBody> RepositoryCore::get_body(const packet::URC& urc,
                                            const acl::Identity& identity) {
  PacketBody body;
  // The body is filled only inside the callback, after any up-front permission check has passed.
  VUSK_TRY(checked_read(urc, identity, [&](const VersionCheck& check) -> Result<void> {
    VUSK_ASSIGN_OR_RETURN(body, read_packet_body(urc, check));
    return {};
  }));
  return body;
}

Result<std::string> RepositoryCore::get_head(const packet::URC& urc,
                                             const acl::Identity& identity) {
  std::string head;
  VUSK_TRY(checked_read(urc, identity, [&](const VersionCheck& check) -> Result<void> {
    VUSK_ASSIGN_OR_RETURN(head, read_packet_head(urc, check));
    return {};
  }));
  return head;
}

// Internal identities skip the debug line, the permission check and the audit line. For a hash
// URC, the check is deferred: the backend calls the given check with the found packet's
// coordinate. Otherwise the URC text is checked first, and the backend gets an empty check.
Result<void> RepositoryCore::checked_read(
    const packet::URC& urc, const acl::Identity& identity,
    const std::function<Result<void>(const VersionCheck&)>& read) {
  const bool internal = identity.is_internal();
  if (!internal) vusk::log::debug(*log_, "Get request for URC: {} by identity {}", urc, identity);
  // A single ACL snapshot serves both the deferred check and the direct one.
  const std::shared_ptr<const acl::AclManager> manager = acl();
  if (!internal && urc.method() == packet::UrcMethod::Hash) {
    // A hash names no coordinate: the packet's own one is checked once
    // the backend has found it.
    VUSK_TRY(read([&](std::string_view vcoord) {
      return check_read_permission(*manager, identity, vcoord);
    }));
  } else {
    if (!internal) VUSK_TRY(check_read_permission(*manager, identity, urc.text()));
    VUSK_TRY(read(nullptr));
  }
  // A failed check or read returns earlier, so only successful reads are audited.
  if (!internal) log_admin_event(audit_line(command::kGet, identity, urc.text()));
  return {};
}

Result<PacketBody> RepositoryCore::read_packet_body(const packet::URC& urc,
                                                    const VersionCheck& check) {
  // The default reads the whole packet into the head.
  VUSK_ASSIGN_OR_RETURN(std::string bytes, read_packet(urc, check));
  PacketBody body;
  body.head = std::move(bytes);
  return body;
}

Result<std::string> RepositoryCore::read_packet_head(const packet::URC& urc,
                                                     const VersionCheck& check) {
  VUSK_ASSIGN_OR_RETURN(PacketBody body, read_packet_body(urc, check));
  return packet_body_head(std::move(body));
}

Result<std::optional<std::string>> RepositoryCore::tip_hash(const packet::URC& urc,
                                                            const acl::Identity& identity) {
  // Others pass get's checks, which may need the packet itself.
  if (!identity.is_internal()) return Repository::tip_hash(urc, identity);
  VUSK_ASSIGN_OR_RETURN(const std::optional<Resolved> resolved, resolve_get_location(urc));
  if (!resolved) return std::optional<std::string>();
  return std::optional<std::string>(resolved->hash);
}

Result<std::vector<std::string>> RepositoryCore::list(const packet::URC& urc,
                                                      const acl::Identity& identity) {
  vusk::log::debug(*log_, "List request for URC: {} by identity {}", urc, identity);
  const bool internal = identity.is_internal();
  // A non-internal listing is permission-checked only for Index-method URCs.
  if (!internal && urc.method() == packet::UrcMethod::Index) {
    VUSK_TRY(check_list_permission(*acl(), identity, urc.text()));
  }
  VUSK_ASSIGN_OR_RETURN(std::vector<std::string> entries, list_entries(urc));
  if (!internal) log_admin_event(audit_line(command::kList, identity, urc.text()));
  return entries;
}

Result<std::shared_ptr<const acl::AclManager>> RepositoryCore::check_tips_request(
    const packet::URC& urc, const acl::Identity& identity) {
  vusk::log::debug(*log_, "Tips request for URC: {} by identity {}", urc, identity);
  // The URC is validated before any permission check, for internal identities too.
  VUSK_TRY(check_tips_urc(urc));
  std::shared_ptr<const acl::AclManager> manager = acl();
  if (!identity.is_internal()) VUSK_TRY(check_list_permission(*manager, identity, urc.text()));
  // Returning the manager lets the caller keep using the same ACL snapshot that was checked.
  return manager;
}

Result<bool> RepositoryCore::check_permission(const acl::Identity& identity, acl::AclOperation op,
                                              std::string_view coordinate) {
  return acl()->check_permission(identity, op, coordinate);
}

bool RepositoryCore::is_ring0(const acl::Identity& identity) { return is_ring0_identity(identity); }

}  // namespace vusk::vuskd::repository
