#pragma once
// FilesystemRepository: the Repository kept as a directory tree (the
// daemon's default backend). Every packet layer is stored once under its
// hash in thin form; versions are indexed by empty marker files under
// index/<group>/<app>/<location>/|/..., and the newest version of each
// location by "tip" links that reads repair. Thin files are written once
// through a temporary file and a rename, markers are created idempotently;
// nothing in the tree is ever half written.
//
// Opening (new_with_phc), in order: the tree, the empty Blob, the bootstrap
// of a repository without a ring0 key, the access configuration, then the
// name and PHC. The access configuration, name and PHC follow every stored
// or detached version at an administrative coordinate.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>

#include "vusk/common/result.hpp"
#include "vusk/vuskd/acl/acl_manager.hpp"
#include "vusk/vuskd/repository/file_ops.hpp"
#include "vusk/vuskd/repository/repository.hpp"
#include "vusk/vuskd/repository/repository_events.hpp"

namespace vusk::packet {
class Packet;
}
namespace vusk::segment {
class StreamRelay;
}

namespace vusk::vuskd::repository {

namespace admin {
struct Reader;
}

namespace tip_links {
class TipLinks;
}

struct FilesystemOptions {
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
  // The calls that change the tree; the system's when empty.
  std::shared_ptr<FileOps> file_ops;
};

class FilesystemRepository final : public Repository {
 public:
  // Opens (creating when needed) the repository at `root`; the stream
  // relay and the event loops run on `executor`. Fails when the tree cannot
  // be made, the empty Blob stored or the bootstrap completed.
  static Result<std::shared_ptr<FilesystemRepository>> new_with_phc(
      std::string root, FilesystemOptions options, const asio::any_io_executor& executor);
  ~FilesystemRepository() override;

  Result<void> authenticate(acl::Identity& identity) override;
  std::shared_ptr<const std::string> get_repo_name() override;
  std::shared_ptr<const std::string> get_repo_phc() override;
  Result<void> store(std::string_view packet_bytes, const acl::Identity& identity) override;
  Result<std::string> get(const packet::URC& urc, const acl::Identity& identity) override;
  Result<std::optional<std::string>> tip_hash(const packet::URC& urc,
                                              const acl::Identity& identity) override;
  Result<std::vector<std::string>> list(const packet::URC& urc,
                                        const acl::Identity& identity) override;
  Result<std::vector<std::string>> tips(const packet::URC& urc,
                                        const acl::Identity& identity) override;
  Result<void> detach(std::string_view hash, const acl::Identity& identity) override;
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
  std::string_view backend_name() override { return "filesystem"; }

  // The repository key: of the ring0 key directories, the key whose
  // earliest TAI directory holding a marker is smallest (equal TAIs: the
  // smaller key). None when there is none or the tree cannot be read.
  std::optional<std::string> get_ring0_oldest_key();
  // True when some version under ring0's keys was sealed by this key.
  bool is_ring0_key(std::string_view verification_key);
  // The current access-control manager.
  std::shared_ptr<const acl::AclManager> acl();

  // What a URC resolves to: the packet type and its hash; none when
  // nothing is stored there.
  struct Resolved {
    char type;  // 'B', 'P' or 'S'
    std::string hash;
  };
  Result<std::optional<Resolved>> resolve_get_location(const packet::URC& urc);

  const std::string& root() const { return root_; }

 private:
  FilesystemRepository(std::string root, FilesystemOptions options,
                       const asio::any_io_executor& executor);

  Result<void> auto_bootstrap_host_key();
  void load_acl_configuration();
  void load_repo_name_and_phc();
  void handle_index_event(std::string line);
  void log_admin_event(std::string line);
  admin::Reader admin_reader();
  std::uint64_t now_tai_seconds() const;
  Result<void> store_layers(const packet::Packet& packet, const std::string& vcoord);
  Result<void> detach_indexed(std::string_view hash, const std::string& vcoord);

  std::string root_;
  std::string hash_dir_;
  std::string ref_dir_;
  std::string index_dir_;
  std::string detach_dir_;
  std::string tmp_dir_;
  FilesystemOptions options_;
  FileOps& ops_;
  std::shared_ptr<RepositoryEvents> events_;
  std::shared_ptr<EventQueues> own_queues_;  // when the repository runs its own loops
  std::unique_ptr<segment::StreamRelay> relay_;
  std::unique_ptr<tip_links::TipLinks> tips_;

  std::mutex acl_slot_mutex_;
  std::shared_ptr<const acl::AclManager> acl_;
  std::mutex reload_mutex_;  // taken before acl_slot_mutex_

  std::shared_mutex name_mutex_;
  std::shared_ptr<const std::string> name_;
  std::shared_ptr<const std::string> phc_;
};

}  // namespace vusk::vuskd::repository
