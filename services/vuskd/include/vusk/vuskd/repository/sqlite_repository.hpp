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
// repository without a ring0 key, the access configuration (its failure
// fails the opening), the event loops, then the name and PHC.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vusk/common/result.hpp"
#include "vusk/vuskd/repository/loop_executor.hpp"
#include "vusk/vuskd/repository/repository_core.hpp"

struct sqlite3;

namespace vusk::packet {
class Packet;
}

namespace vusk::vuskd::repository {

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

struct SqliteOptions : RepositoryOptions {};

class SqliteRepository final : public RepositoryCore {
 public:
  // Opens (creating when needed) the database `name`: a file path or
  // ":memory:". The relay and the event loops run on `executor`. Fails
  // with SQLite's or the step's message when the database cannot be
  // opened or set up, the empty Blob stored or the bootstrap completed.
  static Result<std::shared_ptr<SqliteRepository>> new_with_phc(
      std::string name, SqliteOptions options, const LoopExecutor& executor);
  ~SqliteRepository() override;

  Result<void> store(std::string_view packet_bytes, const acl::Identity& identity) override;
  Result<std::vector<std::string>> tips(const packet::URC& urc,
                                        const acl::Identity& identity) override;
  Result<void> detach(std::string_view hash, const acl::Identity& identity) override;
  std::string_view backend_name() override { return "sqlite"; }

  // The key of the ring0 key Seal with the smallest (TAI, key).
  std::optional<std::string> get_ring0_oldest_key() override;
  // False on any failure.
  bool is_ring0_key(std::string_view verification_key) override;
  Result<std::optional<Resolved>> resolve_get_location(const packet::URC& urc) override;
  // The whole packet rebuilt from its thin rows.
  Result<std::string> reconstruct_full_packet(std::string_view hash) override;

 private:
  SqliteRepository(SqliteOptions options, const LoopExecutor& executor);

  Result<std::vector<std::string>> list_entries(const packet::URC& urc) override;
  Result<std::string> read_packet(const packet::URC& urc, const VersionCheck& check) override;
  Result<PacketBody> read_packet_body(const packet::URC& urc, const VersionCheck& check) override;
  Result<std::string> read_packet_head(const packet::URC& urc, const VersionCheck& check) override;
  Result<void> auto_bootstrap_host_key();
  Result<bool> store_layers(const packet::Packet& packet);
  // Runs `read` on a connection of the reader pool, or, without one, on
  // the writer under its mutex (`on_writer` true).
  void with_reader(
      const std::function<void(sqlite3* db, sqlite::StatementCache* cache, bool on_writer)>& read);
  // As with_reader, the reads of `read` in one read transaction: one
  // snapshot for all of them, taken once.
  void with_read_transaction(
      const std::function<void(sqlite3* db, sqlite::StatementCache* cache, bool on_writer)>& read);
  // `urc` resolved on the given connection. On a reader, a tip kind whose
  // row is not yet recorded sets `unrecorded` and resolves nothing.
  Result<std::optional<Resolved>> resolve_on(sqlite3* db, sqlite::StatementCache* cache,
                                             bool on_writer, const packet::URC& urc,
                                             bool& unrecorded);
  // `urc` resolved on the writer, which records a missing tip row.
  Result<std::optional<Resolved>> resolve_on_writer(const packet::URC& urc);
  using BodyReader = std::function<Result<PacketBody>(sqlite3* db, sqlite::StatementCache* cache,
                                                      const std::string& hash)>;
  // The packet `urc` resolves to, found and read with `read` in one read
  // transaction; its type letter in `type`. NotFound when none resolves.
  Result<PacketBody> read_resolved(const packet::URC& urc, char& type, const BodyReader& read);

  SqliteOptions options_;

  std::mutex db_mutex_;  // every statement runs under it
  std::unique_ptr<sqlite3, sqlite::DbCloser> db_;
  // Declared after db_: its statements go before the connection closes.
  std::unique_ptr<sqlite::StatementCache, sqlite::StatementCacheDeleter> statements_;
  // Memory for large Blobs read for replies, kept between them (64 MiB idle at most).
  std::shared_ptr<HeldBuffers> held_buffers_ = HeldBuffers::create(64u << 20);
  // Read-only connections for lookups; closed before the writer.
  std::unique_ptr<sqlite::ReaderPool, sqlite::ReaderPoolDeleter> readers_;
  // Checkpoints the WAL off the writer's commits; stopped first.
  std::unique_ptr<sqlite::Checkpointer, sqlite::CheckpointerDeleter> checkpointer_;
  std::shared_ptr<sqlite::GroupCommit> group_commit_;  // stores share transactions
};

}  // namespace vusk::vuskd::repository
