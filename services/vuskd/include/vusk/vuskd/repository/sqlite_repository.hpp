#pragma once
// SqliteRepository: the Repository kept in one SQLite database, a file
// ("vusk.db") or ":memory:". Each packet layer is one `packets` row in thin
// form; versions are `coordinate_index` rows; the newest version of each
// location and kind is a materialised `tips` row. Every store, detach and
// tip recomputation is one transaction held under the connection mutex,
// so a failure leaves none of its rows; watch and audit lines, and the
// reloads they cause, follow the commit. Lookups of a file database run on
// read-only connections of their own and see every committed store.
//
// Opening (new_with_phc), in order: the connection (WAL, synchronous
// NORMAL, foreign keys on), the schema, the empty Blob, the bootstrap of a
// repository without a ring0 key, the access configuration, the event
// loops, then the name and PHC.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "vusk/common/result.hpp"
#include "vusk/vuskd/acl/acl_manager.hpp"
#include "vusk/vuskd/repository/repository.hpp"
#include "vusk/vuskd/repository/repository_events.hpp"

struct sqlite3;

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

namespace sqlite {
struct DbCloser {
  void operator()(sqlite3* db) const;
};
class StatementCache;
struct StatementCacheDeleter {
  void operator()(StatementCache* cache) const;
};
class ReaderPool;
struct ReaderPoolDeleter {
  void operator()(ReaderPool* pool) const;
};
class GroupCommit;
class Checkpointer;
struct CheckpointerDeleter {
  void operator()(Checkpointer* checkpointer) const;
};
}  // namespace sqlite

struct SqliteOptions {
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

class SqliteRepository final : public Repository {
 public:
  // Opens (creating when needed) the database `name`: a file path or
  // ":memory:". The relay and the event loops run on `executor`. Fails
  // with SQLite's or the step's message when the database cannot be
  // opened or set up, the empty Blob stored or the bootstrap completed.
  static Result<std::shared_ptr<SqliteRepository>> new_with_phc(
      std::string name, SqliteOptions options, const asio::any_io_executor& executor);
  ~SqliteRepository() override;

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
  std::string_view backend_name() override { return "sqlite"; }

  // The key of the ring0 key Seal with the smallest (TAI, key); none when
  // there is none or the index cannot be read.
  std::optional<std::string> get_ring0_oldest_key();
  // True when a ring0 key Seal by this key is indexed; false on any failure.
  bool is_ring0_key(std::string_view verification_key);
  // The current access-control manager.
  std::shared_ptr<const acl::AclManager> acl();

  struct Resolved {
    char type;  // 'B', 'P' or 'S'
    std::string hash;
  };
  Result<std::optional<Resolved>> resolve_get_location(const packet::URC& urc);
  // The whole packet rebuilt from its thin rows.
  Result<std::string> reconstruct_full_packet(std::string_view hash);

 private:
  SqliteRepository(SqliteOptions options, const asio::any_io_executor& executor);

  Result<void> auto_bootstrap_host_key();
  Result<void> load_acl_configuration();
  void load_repo_name_and_phc();
  void handle_index_event(std::string line);
  std::uint64_t now_tai_seconds() const;
  Result<bool> store_layers(const packet::Packet& packet);
  // Runs `read` on a connection of the reader pool, or, without one, on
  // the writer under its mutex (`on_writer` true).
  void with_reader(
      const std::function<void(sqlite3* db, sqlite::StatementCache* cache, bool on_writer)>& read);
  Result<std::vector<std::string>> list_entries(const packet::URC& urc);
  admin::Reader admin_reader();

  SqliteOptions options_;
  std::shared_ptr<RepositoryEvents> events_;
  std::shared_ptr<EventQueues> own_queues_;
  std::unique_ptr<segment::StreamRelay> relay_;

  std::mutex db_mutex_;  // every statement runs under it
  std::unique_ptr<sqlite3, sqlite::DbCloser> db_;
  // Declared after db_: its statements go before the connection closes.
  std::unique_ptr<sqlite::StatementCache, sqlite::StatementCacheDeleter> statements_;
  // Read-only connections for lookups; closed before the writer.
  std::unique_ptr<sqlite::ReaderPool, sqlite::ReaderPoolDeleter> readers_;
  // Checkpoints the WAL off the writer's commits; stopped first.
  std::unique_ptr<sqlite::Checkpointer, sqlite::CheckpointerDeleter> checkpointer_;
  std::shared_ptr<sqlite::GroupCommit> group_commit_;  // stores share transactions

  std::mutex acl_slot_mutex_;
  std::shared_ptr<const acl::AclManager> acl_;
  std::mutex reload_mutex_;  // taken before db_mutex_ and acl_slot_mutex_

  std::shared_mutex name_mutex_;
  std::shared_ptr<const std::string> name_;
  std::shared_ptr<const std::string> phc_;
};

}  // namespace vusk::vuskd::repository
