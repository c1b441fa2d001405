#pragma once
// RepositoryCore: the half of a Repository that does not depend on how
// packets are kept, written once for every backend. It holds the access-
// control manager and its reloads, the repository name and PHC, the
// reactions to stored or detached admin versions, the permission checks and
// audit lines around get, tip_hash and list, the watch and audit
// subscriptions and the stream relay.
//
// A backend derives from it and supplies the storage half: resolving a URC,
// rebuilding a packet, listing the index, finding the ring0 keys, and its
// own store, tips and detach, which report through handle_index_event and
// log_admin_event.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "vusk/common/result.hpp"
#include "vusk/vuskd/acl/acl_manager.hpp"
#include "vusk/vuskd/repository/repository.hpp"
#include "vusk/vuskd/repository/loop_executor.hpp"
#include "vusk/vuskd/repository/repository_events.hpp"

namespace spdlog {
class logger;
}
namespace vusk::segment {
class StreamRelay;
}

namespace vusk::vuskd::repository {

namespace admin {
struct Reader;
}

// What every backend is opened with.
struct RepositoryOptions {
  // Argon2id parameters a new repository records ("$argon2id$v=19$m=..").
  std::optional<std::string> phc;
  // The password of the first ring0 member of a new repository.
  std::string ring0_bootstrap_token = "quaz";
  // Where watch and audit messages go. Empty: the repository's own queues,
  // drained by the watch and audit loops it starts.
  std::shared_ptr<RepositoryEvents> events;
  // The current TAI seconds; the system clock when empty.
  std::function<std::uint64_t()> now_tai_seconds;
  // Bytes one watch, audit or stream subscriber may have waiting.
  std::size_t subscriber_queue_limit = segment::kSubscriberQueueLimit;
};

class RepositoryCore : public Repository {
 public:
  ~RepositoryCore() override;

  Result<void> authenticate(acl::Identity& identity) override;
  std::shared_ptr<const std::string> get_repo_name() override;
  std::shared_ptr<const std::string> get_repo_phc() override;
  Result<std::string> get(const packet::URC& urc, const acl::Identity& identity) override;
  Result<PacketBody> get_body(const packet::URC& urc, const acl::Identity& identity) override;
  Result<std::string> get_head(const packet::URC& urc, const acl::Identity& identity) override;
  Result<std::optional<std::string>> tip_hash(const packet::URC& urc,
                                              const acl::Identity& identity) override;
  Result<std::vector<std::string>> list(const packet::URC& urc,
                                        const acl::Identity& identity) override;
  Result<void> subscribe_watch(std::unique_ptr<segment::SubscriberOutput> output,
                               std::unique_ptr<packet::PacketFramer> framer,
                               std::string_view prefix, const acl::Identity& identity) override;
  Result<void> subscribe_audit(std::unique_ptr<segment::SubscriberOutput> output,
                               std::unique_ptr<packet::PacketFramer> framer,
                               std::string_view filter, const acl::Identity& identity) override;
  segment::StreamRelay& stream_relay() override;
  bool is_ring0(const acl::Identity& identity) override;
  Result<bool> check_permission(const acl::Identity& identity, acl::AclOperation op,
                                std::string_view coordinate) override;
  Result<acl::Ring1Config> get_ring1_config(std::string_view ring1_name) override;
  Result<acl::Ring2Config> get_ring2_config(std::string_view group) override;

  // The current access-control manager.
  std::shared_ptr<const acl::AclManager> acl();

  // What a URC resolves to: the packet type and its hash; none when
  // nothing is stored there.
  struct Resolved {
    char type;  // 'B', 'P' or 'S'
    std::string hash;
  };
  virtual Result<std::optional<Resolved>> resolve_get_location(const packet::URC& urc) = 0;
  // The whole packet rebuilt from storage.
  virtual Result<std::string> reconstruct_full_packet(std::string_view hash) = 0;
  // The repository key: the ring0 key with the earliest version (equal
  // TAIs: the smaller key). None when there is none or storage cannot be
  // read.
  virtual std::optional<std::string> get_ring0_oldest_key() = 0;
  // True when some version under ring0's keys was sealed by this key.
  virtual bool is_ring0_key(std::string_view verification_key) = 0;

 protected:
  // `log_target` names the logger of the reloads and index events; the
  // event loops get `loops` (their queue limit is the options').
  RepositoryCore(const RepositoryOptions& options, const LoopExecutor& executor,
                 std::string log_target, events::LoopOptions loops);

  // The entries directly below a coordinate ("name/" for a child).
  virtual Result<std::vector<std::string>> list_entries(const packet::URC& urc) = 0;
  // Checks a hash-addressed Plex or Seal against its versioned coordinate.
  using VersionCheck = std::function<Result<void>(std::string_view vcoord)>;
  // The packet a URC names, "Packet not found" when none. With `check`, a
  // resolved Plex or Seal passes it before the bytes are returned.
  virtual Result<std::string> read_packet(const packet::URC& urc, const VersionCheck& check) = 0;
  // As read_packet, the Blob's bytes possibly left in their file.
  virtual Result<PacketBody> read_packet_body(const packet::URC& urc, const VersionCheck& check);
  // As read_packet_body, only the head (packet_body_head's cut); a backend
  // whose read_packet_body reads the data overrides it to leave the data.
  virtual Result<std::string> read_packet_head(const packet::URC& urc, const VersionCheck& check);

  // Stores the first ring0 key, its setup and the identity packet, with
  // the options' PHC and bootstrap password.
  Result<void> bootstrap_ring0(const RepositoryOptions& options);
  // The checks of a TIPS request, in order; the manager its lines are
  // then filtered with.
  Result<std::shared_ptr<const acl::AclManager>> check_tips_request(const packet::URC& urc,
                                                                    const acl::Identity& identity);
  // Rebuilds the access-control manager from storage and swaps it in.
  Result<void> load_acl_configuration();
  void load_repo_name_and_phc();
  // Starts the repository's own watch and audit loops, when it has them.
  // What was posted before waits in the queues.
  void start_event_loops(const LoopExecutor& executor);
  // What a store or detach posts for each version it added or removed.
  void handle_index_event(std::string line);
  // Sends one audit line to the audit loop.
  void log_admin_event(std::string line);
  std::uint64_t now_tai_seconds() const;

 private:
  // get's permission checks and audit line around `read`, which reads
  // the packet `urc` names, passing on the check a hash address needs.
  Result<void> checked_read(const packet::URC& urc, const acl::Identity& identity,
                            const std::function<Result<void>(const VersionCheck&)>& read);
  admin::Reader admin_reader();
  // Spawns the stream relay on `executor`.
  void start_relay(const LoopExecutor& executor, std::size_t queue_limit);

  std::function<std::uint64_t()> now_;
  std::shared_ptr<spdlog::logger> log_;
  events::LoopOptions loops_;
  std::shared_ptr<RepositoryEvents> events_;
  std::shared_ptr<EventQueues> own_queues_;  // when the repository runs its own loops
  // Shared only so that this header and the storage half need not see the
  // relay's (Asio) definition to hold and drop it.
  std::shared_ptr<segment::StreamRelay> relay_;

  std::mutex acl_slot_mutex_;
  std::shared_ptr<const acl::AclManager> acl_;
  std::mutex reload_mutex_;  // taken before a backend's own locks and acl_slot_mutex_

  std::shared_mutex name_mutex_;
  std::shared_ptr<const std::string> name_;
  std::shared_ptr<const std::string> phc_;
};

}  // namespace vusk::vuskd::repository
