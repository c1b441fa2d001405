/*
 * Keeps packets in one SQLite file in WAL mode: a writer connection guarded by `db_mutex_` with
 * its statement cache, beside a ReaderPool of read-only connections. A store splits a packet into
 * Blob, Plex and Seal rows, coordinate_index rows, references and a tip, and commits them through
 * GroupCommit. A read resolves a URC to a hash, by hash, by tip or by version at a TAI, then
 * rebuilds the packet from its thin rows on an idle writer or on a pooled reader. Detach drops
 * index rows and references, records hashes as detached and recomputes the location's tips.
 */
#include "vusk/vuskd/repository/sqlite_repository.hpp"

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <set>

#include <fmt/format.h>

#include "sqlite_checkpointer.hpp"
#include "sqlite_db.hpp"
#include "sqlite_group_commit.hpp"
#include "sqlite_list.hpp"
#include "sqlite_readers.hpp"
#include "sqlite_schema.hpp"
#include "sqlite_tips.hpp"
#include "vusk/common/fail.hpp"
#include "vusk/common/log.hpp"
#include "vusk/packet/headers.hpp"
#include "vusk/packet/marks.hpp"
#include "vusk/packet/packet.hpp"
#include "vusk/packet/read.hpp"
#include "vusk/packet/tai.hpp"
#include "vusk/packet/thin.hpp"
#include "vusk/packet/trusted.hpp"
#include "vusk/vuskd/repository/bootstrap.hpp"
#include "vusk/vuskd/repository/store_rules.hpp"

namespace vusk::vuskd::repository {
namespace {

using sqlite::Statement;

// Created once, on first call, and shared by every log line here.
const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = vusk::log::get("vuskd::repository::sqlite::repo");
  return log;
}

// The location under group 'repo', app 'admin' whose Seal rows the ring0 queries below read as the
// repository's keys.
constexpr std::string_view kRing0KeysLocation = "ring1/ring0/keys";

// The empty Blob in normal form: its mark line, "Data-Length: 0" and the
// blank line.
std::string empty_blob_bytes() {
  return fmt::format("{}: {}\nData-Length: 0\n\n", packet::kMark, packet::kEmptyBlobHash);
}

// Seconds since the epoch, written to created_at and detached_at.
std::int64_t unix_now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// One packets row, the index rows and references of one stored packet,
// all worked out before the transaction opens.
struct LayerRow {
  // Views into the packet, its PlexLayer or store_layers' own strings, so a row is valid only
  // while store_layers runs.
  std::string_view hash;
  char type;
  std::string_view bytes;
};
// Only Plex and Seal layers get an index row; a Blob has none.
struct IndexRow {
  std::string_view hash;
  char type;
  std::string_view tai;
  // The verifying key, set only for a Seal row.
  std::optional<std::string_view> key;
};

// Holds the connection from BEGIN IMMEDIATE to COMMIT; rolls back unless
// committed.
class Transaction {
 public:
  explicit Transaction(sqlite3* db) : db_(db) {}
  Result<void> begin() {
    // IMMEDIATE takes SQLite's write lock at BEGIN, so a conflict with another writer shows here
    // rather than at the first write.
    VUSK_TRY(sqlite::exec(db_, "BEGIN IMMEDIATE"));
    // Set only once BEGIN succeeded, so the destructor never rolls back a transaction it did not
    // open.
    open_ = true;
    return {};
  }
  Result<void> commit() {
    VUSK_TRY(sqlite::exec(db_, "COMMIT"));
    // Left true when COMMIT fails, so the destructor still rolls the work back.
    open_ = false;
    return {};
  }
  ~Transaction() {
    if (open_) (void)sqlite::exec(db_, "ROLLBACK");
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

 private:
  sqlite3* db_;
  bool open_ = false;
};

// The store's statements run on every store: kept prepared in `cache`
// when one is given.
constexpr const char* kInsertPacketSql =
    "INSERT INTO packets (hash, packet_type, thin_bytes, created_at) "
    "VALUES (?1, ?2, ?3, ?4) ON CONFLICT(hash) DO NOTHING";
// As with kInsertPacketSql, a row already present is skipped rather than failing, so storing the
// same packet twice changes nothing.
constexpr const char* kInsertIndexSql =
    "INSERT INTO coordinate_index (hash, group_name, app, location, "
    "packet_type, tai, verifying_key) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) "
    "ON CONFLICT(hash) DO NOTHING";
constexpr const char* kInsertBlobRefSql =
    "INSERT INTO blob_plex_refs (blob_hash, plex_hash) VALUES (?1, ?2) "
    "ON CONFLICT DO NOTHING";
constexpr const char* kInsertSealRefSql =
    "INSERT INTO plex_seal_refs (plex_hash, seal_hash, verifying_key) "
    "VALUES (?1, ?2, ?3) ON CONFLICT DO NOTHING";

Result<Statement> statement(sqlite3* db, const char* sql, sqlite::StatementCache* cache) {
  return cache ? Statement::cached(*cache, db, sql) : Statement::prepare(db, sql);
}

// True only when the row was new: a hash already in packets inserts nothing, so changes() is 0 and
// the result is false.
Result<bool> insert_packet(sqlite3* db, const LayerRow& row,
                           sqlite::StatementCache* cache = nullptr) {
  VUSK_ASSIGN_OR_RETURN(Statement st, statement(db, kInsertPacketSql, cache));
  const char letter[1] = {row.type};
  VUSK_TRY(st.bind(1, row.hash));
  VUSK_TRY(st.bind(2, std::string_view(letter, 1)));
  VUSK_TRY(st.bind_blob(3, row.bytes));
  VUSK_TRY(st.bind(4, unix_now()));
  VUSK_TRY(st.run());
  return st.changes() > 0;
}

Result<void> run_bound(sqlite3* db, const char* sql,
                       std::initializer_list<std::optional<std::string_view>> values,
                       sqlite::StatementCache* cache = nullptr) {
  VUSK_ASSIGN_OR_RETURN(Statement st, statement(db, sql, cache));
  int i = 1;
  for (const auto& v : values) VUSK_TRY(st.bind(i++, v));
  return st.run();
}

}  // namespace

// The base uses `options` first: bases are built before members, so options_ takes it by move only
// afterwards.
SqliteRepository::SqliteRepository(SqliteOptions options, const LoopExecutor& executor)
    : RepositoryCore(options, executor, "vuskd::repository::sqlite::repo",
                     events::LoopOptions{.task_log_target = "vuskd::repository::sqlite::repo",
                                         .task_log_label = "SQLite"}),
      options_(std::move(options)) {}

SqliteRepository::~SqliteRepository() = default;

Result<std::shared_ptr<SqliteRepository>> SqliteRepository::new_with_phc(
    std::string name, SqliteOptions options, const LoopExecutor& executor) {
  vusk::log::info(*logger(), "Creating SQLite repository at: {}", name);
  VUSK_ASSIGN_OR_RETURN(sqlite::Db db, sqlite::open_db(name));
  // WAL lets the pooled readers read while the writer commits, which the ReaderPool depends on.
  VUSK_TRY(sqlite::exec(db.get(), "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"));
  // Each store runs in a savepoint, whose journal of the pages it changes
  // would otherwise spill to a new temporary file on every store. It holds
  // only pages that existed before the savepoint, a few per store.
  VUSK_TRY(sqlite::exec(db.get(), "PRAGMA temp_store=MEMORY;"));
  VUSK_TRY(sqlite::exec(db.get(), "PRAGMA foreign_keys=ON;"));
  // A store touches a page in each of a dozen indexes keyed by hash, spread
  // across the file. With SQLite's default 2 MiB cache a batch of stores
  // outgrew it: the writer read the pages back, and spilled dirty pages
  // into the WAL before the commit, where each later change to one of them
  // rewrote it and had every frame after it read back for its checksum.
  // The cache holds pages only once they are used.
  VUSK_TRY(sqlite::exec(db.get(), "PRAGMA cache_size=-32768;"));
  VUSK_TRY(sqlite::ensure_schema(db.get()));
  std::shared_ptr<SqliteRepository> repo(new SqliteRepository(std::move(options), executor));
  repo->db_ = std::move(db);
  repo->statements_.reset(new sqlite::StatementCache);
  // Built from the writer's file name; for an in-memory database the pool stays empty and every
  // read falls back to the writer.
  repo->readers_.reset(new sqlite::ReaderPool(repo->db_.get()));
  // start() returns a unique_ptr, whose pointer moves into checkpointer_; that member's deleter is
  // defined below, where Checkpointer is complete.
  repo->checkpointer_.reset(sqlite::Checkpointer::start(repo->db_.get(), repo->db_mutex_).release());
  repo->group_commit_ = std::make_shared<sqlite::GroupCommit>();
  {
    const std::string empty = empty_blob_bytes();
    std::lock_guard<std::mutex> guard(repo->db_mutex_);
    // The empty Blob gets a packets row so that a Hash lookup finds it, while body_on builds its
    // bytes without reading that row. Reopening a database inserts nothing, by ON CONFLICT.
    VUSK_TRY(insert_packet(repo->db_.get(), {packet::kEmptyBlobHash, 'B', empty}));
  }
  VUSK_TRY(repo->auto_bootstrap_host_key());
  VUSK_TRY(repo->load_acl_configuration());
  repo->start_event_loops(executor);
  repo->load_repo_name_and_phc();
  return repo;
}

// ---- bootstrap and ring0 keys ---------------------------------------------

Result<void> SqliteRepository::auto_bootstrap_host_key() {
  // True when at least one ring0 key Seal is already indexed, which is enough to skip
  // bootstrapping.
  bool any = false;
  {
    // The lock is scoped to the query alone, so `db_mutex_` is not held when bootstrap_ring0 runs.
    std::lock_guard<std::mutex> guard(db_mutex_);
    VUSK_ASSIGN_OR_RETURN(
        Statement st,
        Statement::prepare(db_.get(),
                           "SELECT 1 FROM coordinate_index WHERE group_name = 'repo' AND app = "
                           "'admin' AND location = ?1 AND packet_type = 'S' LIMIT 1"));
    VUSK_TRY(st.bind(1, kRing0KeysLocation));
    VUSK_ASSIGN_OR_RETURN(any, st.step());
  }
  if (any) {
    vusk::log::info(*logger(), "Repo keys already exist, skipping auto-bootstrap");
    return {};
  }
  return bootstrap_ring0(options_);
}

// Of the key Seal rows whose columns are present and whose TAI parses, the smallest (TAI text,
// key) pair wins. A tie on TAI goes to the key that sorts first, so (T, "b") loses to (T, "a").
// Any failure to prepare or bind gives none.
std::optional<std::string> SqliteRepository::get_ring0_oldest_key() {
  std::lock_guard<std::mutex> guard(db_mutex_);
  auto st = Statement::prepare(
      db_.get(),
      "SELECT verifying_key, tai FROM coordinate_index WHERE group_name = 'repo' AND app = "
      "'admin' AND location = ?1 AND packet_type = 'S' ORDER BY tai ASC, verifying_key ASC");
  if (!st || !st->bind(1, kRing0KeysLocation)) return std::nullopt;
  std::optional<std::pair<std::string, std::string>> best;  // (TAI, key)
  while (true) {
    auto row = st->step();
    // A step error ends the scan as the last row does, and the best pair seen so far still counts.
    if (!row || !*row) break;
    auto key = st->text(0);
    auto tai = st->text(1);
    // Rows with a NULL column or an unparsable TAI are skipped, not treated as errors.
    if (!key || !tai || !packet::parse_tai(*tai)) continue;
    std::pair<std::string, std::string> candidate{std::move(*tai), std::move(*key)};
    if (!best || candidate < *best) best = std::move(candidate);
  }
  if (!best) return std::nullopt;
  return best->second;
}

bool SqliteRepository::is_ring0_key(std::string_view verification_key) {
  std::lock_guard<std::mutex> guard(db_mutex_);
  auto st = Statement::prepare(
      db_.get(),
      "SELECT 1 FROM coordinate_index WHERE group_name = 'repo' AND app = 'admin' AND "
      "location = ?1 AND packet_type = 'S' AND verifying_key = ?2 LIMIT 1");
  // Any failure to prepare, bind or step reads as not a ring0 key.
  if (!st || !st->bind(1, kRing0KeysLocation) || !st->bind(2, verification_key)) return false;
  auto row = st->step();
  return row && *row;
}

// ---- store -----------------------------------------------------------------

Result<void> SqliteRepository::store(std::string_view packet_bytes,
                                     const acl::Identity& identity) {
  // The bytes are taken as given; check_store below decides, at the current TAI, whether this
  // identity may store them.
  const packet::Packet packet = packet::Packet::from_trusted_view(packet_bytes);
  vusk::log::debug(*logger(), "Store request for {} packet with identity {}", packet.packet_type(),
                   identity);
  const std::shared_ptr<const acl::AclManager> manager = acl();
  VUSK_ASSIGN_OR_RETURN(const std::optional<std::string> vcoord,
                        check_store(packet, identity, *manager, now_tai_seconds()));
  VUSK_ASSIGN_OR_RETURN(const bool is_new, store_layers(packet));
  // A repeat store reports is_new false and raises no watch event, and neither does a store
  // without a versioned coordinate.
  if (is_new && vcoord) {
    handle_index_event(watch_line_stored(*vcoord));
  } else {
    vusk::log::debug(*logger(), "Skipping event tracking - packet not new");
  }
  if (!identity.is_internal() && vcoord) {
    log_admin_event(audit_line(command::kStore, identity, *vcoord));
  }
  return {};
}

// Works out every row before touching the database, then writes them all in one GroupCommit
// savepoint. A Blob gives a single packets row. A Plex gives Blob and Plex rows, a Plex index row,
// a Blob reference and the location's tip. A Seal adds its own packets row, an index row keyed by
// its Seal-By and a Plex-to-Seal reference, and its row becomes the tip.
Result<bool> SqliteRepository::store_layers(const packet::Packet& packet) {
  const std::string_view hash = packet.pkt_hash();
  std::vector<LayerRow> layers;  // innermost first, for the references
  std::vector<IndexRow> index;
  // These locals outlive both the rows that view them and the lambda that reads them, since run
  // returns only after the commit.
  PlexLayer layer;
  std::string key_text;
  std::string tai_text;
  std::optional<std::string> blob_hash;
  std::string group, app, location;
  if (packet.packet_type() == packet::PacketType::Blob) {
    layers.push_back({hash, 'B', packet.bytes()});
  } else {
    VUSK_ASSIGN_OR_RETURN(const std::string_view thin, packet::as_thin(packet.bytes()));
    VUSK_ASSIGN_OR_RETURN(layer, plex_layer_of(packet));
    const packet::Packet* plex = &layer.plex();
    const std::string_view plex_thin = layer.plex_thin;
    blob_hash = layer.blob_hash;
    // The thin Plex ends with the Blob's mark line, which is where the Blob's own bytes start. For
    // example, a 200-byte thin part whose mark line is 60 bytes long puts the Blob at byte 140
    // onward of the Plex.
    const std::string_view blob_bytes =
        plex->bytes().substr(plex_thin.size() - packet::kMarkLineSize);
    const packet::Unpacked u = plex->unpack();
    // A Plex needs group, app, location and TAI, and the Seal's rows reuse all four.
    if (!u.group || !u.app || !u.location || !u.tai) return fail("Plex lacks its coordinate");
    group = std::string(*u.group);
    app = std::string(*u.app);
    location = std::string(*u.location);
    tai_text = std::string(*u.tai);
    layers.push_back({*blob_hash, 'B', blob_bytes});
    layers.push_back({plex->pkt_hash(), 'P', plex_thin});
    index.push_back({plex->pkt_hash(), 'P', tai_text, std::nullopt});
    // The Plex differs from the packet itself only when the packet is a Seal around it.
    if (plex != &packet) {
      // An absent or empty Seal-By fails the store before anything is written.
      key_text = std::string(packet.header("Seal-By").value_or(""));
      if (key_text.empty()) return fail("Seal missing Seal-By");
      layers.push_back({hash, 'S', thin});
      index.push_back({hash, 'S', tai_text, key_text});
    }
  }

  // Stores waiting together share one transaction, each in its own
  // savepoint; the call returns once that transaction committed.
  return group_commit_->run(db_mutex_, db_.get(), statements_.get(),
                            [&](sqlite3* db, sqlite::StatementCache* cache) -> Result<bool> {
    bool is_new = false;
    for (const LayerRow& row : layers) {
      // Rows go in Blob, Plex, Seal order, so is_new ends as the result for the packet's own hash,
      // the last row. Storing a Seal over an already stored Plex therefore still reports true.
      VUSK_ASSIGN_OR_RETURN(is_new, insert_packet(db, row, cache));
    }
    for (const IndexRow& row : index) {
      const char letter[1] = {row.type};
      // A Plex row binds no key.
      VUSK_TRY(run_bound(db, kInsertIndexSql,
                         {row.hash, group, app, location, std::string_view(letter, 1), row.tai,
                          row.key},
                         cache));
    }
    // The Plex, index.front(), is recorded as a user of its Blob. The empty Blob gets no
    // reference, and a Blob store, having no blob_hash, gets none at all.
    if (blob_hash && *blob_hash != packet::kEmptyBlobHash) {
      VUSK_TRY(run_bound(db, kInsertBlobRefSql, {*blob_hash, index.front().hash}, cache));
    }
    // Only a Seal gives two index rows; this records that it seals the Plex, together with its
    // key.
    if (index.size() == 2) {
      VUSK_TRY(run_bound(db, kInsertSealRefSql, {index.front().hash, hash, key_text}, cache));
    }
    if (!index.empty()) {
      // The outermost indexed row, the Seal when there is one, becomes the location's tip.
      const IndexRow& top = index.back();
      VUSK_TRY(sqlite::update_tip(db, {group, app, location}, top.tai, top.hash, top.type, top.key,
                                  cache));
    }
    return is_new;
  });
}

// ---- get ---------------------------------------------------------------------

namespace sqlite {
// Defined here, where ReaderPool and Checkpointer are complete types, so the repository's header
// can hold pointers to them through these deleters.
void ReaderPoolDeleter::operator()(ReaderPool* pool) const { delete pool; }
void CheckpointerDeleter::operator()(Checkpointer* checkpointer) const { delete checkpointer; }
}  // namespace sqlite

// Runs `read` on a leased reader when the pool gives one, else on the writer under `db_mutex_`,
// and the bool tells `read` which. A lease may block while every reader is out, and it goes back
// to the pool once `read` ends.
void SqliteRepository::with_reader(
    const std::function<void(sqlite3*, sqlite::StatementCache*, bool)>& read) {
  if (readers_) {
    if (auto lease = readers_->lease()) {
      read(lease->db(), lease->statements(), false);
      return;
    }
  }
  // Reached for an in-memory database, or when a reader could not be opened.
  std::lock_guard<std::mutex> guard(db_mutex_);
  read(db_.get(), statements_.get(), true);
}

namespace {

// Run on every GET: kept prepared in each reader's cache.
constexpr const char* kBeginReadSql = "BEGIN";
// A plain BEGIN is deferred, so the read snapshot is taken at the first SELECT and held until
// COMMIT.
constexpr const char* kEndReadSql = "COMMIT";

}  // namespace

void SqliteRepository::with_read_transaction(
    const std::function<void(sqlite3* db, sqlite::StatementCache* cache, bool on_writer)>& read) {
  // All of `read` in one transaction on `db`, ended whatever happens: a
  // reader handed back mid-transaction would hold its snapshot, and the
  // WAL, until its next use. Without the transaction each statement reads
  // alone, as correct and only slower.
  const auto in_transaction = [&](sqlite3* db, sqlite::StatementCache* cache, bool on_writer) {
    (void)sqlite::exec_cached(db, cache, kBeginReadSql);
    struct End {
      sqlite3* db;
      sqlite::StatementCache* cache;
      ~End() {
        // With autocommit on, no transaction is open, because BEGIN failed or `read` ended it, so
        // there is nothing to end.
        if (sqlite3_get_autocommit(db) != 0) return;
        // A failed COMMIT is followed by ROLLBACK, whose own result is ignored.
        if (!sqlite::exec_cached(db, cache, kEndReadSql)) (void)sqlite::exec(db, "ROLLBACK");
      }
    } end{db, cache};
    read(db, cache, on_writer);
  };
  // A writer with no store waiting serves the read itself: its page cache
  // stays warm across its own commits, where a reader drops its whole
  // cache whenever another connection has committed since its last read.
  if (group_commit_->waiting() == 0) {
    // With try_to_lock, a busy writer is never waited for; the read goes to a reader instead.
    std::unique_lock<std::mutex> guard(db_mutex_, std::try_to_lock);
    if (guard.owns_lock()) return in_transaction(db_.get(), statements_.get(), true);
  }
  with_reader([&](sqlite3* db, sqlite::StatementCache* cache, bool on_writer) {
    // The writer under its mutex already sees one state throughout.
    if (on_writer) return read(db, cache, on_writer);
    in_transaction(db, cache, on_writer);
  });
}

// Resolves `urc` and reads its body inside one read transaction, so the hash and the bytes come
// from one snapshot. When a reader meets a tip that is not yet recorded, the tip is resolved on
// the writer and the body is read in a second transaction. `type` is set only on success.
Result<PacketBody> SqliteRepository::read_resolved(const packet::URC& urc, char& type,
                                                   const BodyReader& read) {
  Result<std::optional<Resolved>> resolved = std::optional<Resolved>();
  Result<PacketBody> body = fail("no connection");
  bool unrecorded = false;
  with_read_transaction([&](sqlite3* db, sqlite::StatementCache* cache, bool on_writer) {
    resolved = resolve_on(db, cache, on_writer, urc, unrecorded);
    if (resolved && *resolved && !unrecorded) body = read(db, cache, (*resolved)->hash);
  });
  if (unrecorded) {
    // The tip's row is recorded on the writer first; the packet is then
    // read as any other.
    resolved = resolve_on_writer(urc);
    if (resolved && *resolved) {
      with_read_transaction([&](sqlite3* db, sqlite::StatementCache* cache, bool) {
        body = read(db, cache, (*resolved)->hash);
      });
    }
  }
  // An error from resolution is returned in place of the body's result.
  if (!resolved) return Unexpected(std::move(resolved).error());
  // Nothing resolved, on the reader and on the writer alike.
  if (!*resolved) return fail(ErrorCode::NotFound, std::string(kPacketNotFound));
  type = (*resolved)->type;
  return body;
}

namespace {

constexpr const char* kThinBytesSql = "SELECT thin_bytes FROM packets WHERE hash = ?1";
constexpr const char* kBlobCellSql = "SELECT rowid, length(thin_bytes) FROM packets WHERE hash = ?1";
constexpr const char* kHasPacketSql = "SELECT 1 FROM packets WHERE hash = ?1";

Result<std::optional<std::string>> read_thin(sqlite3* db, sqlite::StatementCache* cache,
                                             std::string_view hash) {
  VUSK_ASSIGN_OR_RETURN(Statement st, statement(db, kThinBytesSql, cache));
  VUSK_TRY(st.bind(1, hash));
  VUSK_ASSIGN_OR_RETURN(const bool row, st.step());
  if (!row) return std::optional<std::string>();
  return std::optional<std::string>(std::string(st.blob(0)));
}

// The whole packet of `hash` from its thin rows, all read on one
// connection: the outer layers' thin parts as the head, the Blob's cell
// held after it, or, for one string, read onto the end of the head.
// With `most`, no more of the Blob's cell is read than that.
enum class BlobInto { Held, Head };
Result<PacketBody> body_on(sqlite3* db, sqlite::StatementCache* cache, std::string_view hash,
                           BlobInto into, HeldBuffers* buffers = nullptr,
                           std::size_t most = SIZE_MAX) {
  // The outer layers' thin parts first, each cut before its nested mark
  // line; the Blob is read last, straight into memory that is not zeroed
  // first, so the packet's pages are touched once.
  std::vector<std::string> prefixes;
  // Walks from the outer layer inwards: for a Seal, its thin row minus the trailing Plex mark
  // line, then the Plex's thin row minus the Blob mark line, then the Blob. The Blob cell begins
  // with its own mark line, so each cut keeps that line from appearing twice.
  std::string current(hash);
  while (true) {
    VUSK_ASSIGN_OR_RETURN(const packet::PacketType type, packet::try_hash_packet_type(current));
    if (type == packet::PacketType::Null) return fail("Null packets are not stored");
    if (type == packet::PacketType::Blob) break;
    // A Seal nests a Plex, a Plex a Blob: two layers at most.
    if (prefixes.size() >= 2) return fail("Packet nesting too deep at {}", current);
    const bool plex = type == packet::PacketType::Plex;
    const std::string_view missing = plex ? "Plex not found" : "Seal not found";
    auto thin = read_thin(db, cache, current);
    if (!thin) return Unexpected(std::move(thin).error().add_context(std::string(missing)));
    if (!*thin) return fail(ErrorCode::NotFound, std::string(missing));
    auto nested = packet::trusted::trusted_extract_embedded_hash(**thin, plex ? 'B' : 'P');
    // The nested hash must be 48 characters long, and the thin part long enough to lose its mark
    // line.
    if (!nested || nested->size() != 48 || (*thin)->size() < packet::kMarkLineSize) {
      return fail(plex ? "Plex missing embedded blob hash" : "Seal missing embedded plex hash");
    }
    (*thin)->resize((*thin)->size() - packet::kMarkLineSize);
    prefixes.push_back(std::move(**thin));
    current = std::move(*nested);
  }
  PacketBody body;
  for (const std::string& p : prefixes) body.head.append(p);
  // The empty Blob's bytes are built here, and its row is never read.
  if (current == packet::kEmptyBlobHash) {
    body.head.append(empty_blob_bytes());
    return body;
  }
  // Only the rowid and length are queried here; the bytes are then read by rowid straight into
  // `dest`.
  VUSK_ASSIGN_OR_RETURN(Statement st, statement(db, kBlobCellSql, cache));
  VUSK_TRY(st.bind(1, current));
  auto row = st.step();
  if (!row) return Unexpected(std::move(row).error().add_context("Blob not found"));
  if (!*row) return fail(ErrorCode::NotFound, "Blob not found");
  const std::int64_t rowid = st.int64(0);
  const auto cell = static_cast<std::size_t>(st.int64(1));
  // `most` caps the read: a 10000-byte cell with most 256 reads its first 256 bytes, and with the
  // default SIZE_MAX the whole cell is read.
  const std::size_t size = std::min(cell, most);
  char* dest = nullptr;
  if (into == BlobInto::Head) {
    const std::size_t head = body.head.size();
    body.head.resize(head + size);
    dest = body.head.data() + head;
  } else {
    // Uses a buffer from `buffers` when given, else a newly allocated one that is left
    // uninitialised.
    body.held = buffers != nullptr ? buffers->take(size) : PacketBody::uninitialised(size);
    body.held_size = size;
    dest = body.held.get();
  }
  auto read = size == cell ? sqlite::read_blob(db, "packets", "thin_bytes", rowid, dest, size)
                           : sqlite::read_blob_start(db, "packets", "thin_bytes", rowid, dest, size);
  VUSK_TRY(std::move(read).context("Blob not found"));
  return body;
}

// A Plex or Seal passes `check` on its versioned coordinate, formed from
// the packet's own headers: it may be detached. They end in the Blob's
// blank line, within its first bytes.
Result<void> check_version(const PacketBody& body,
                           const std::function<Result<void>(std::string_view)>& check) {
  const auto vcoord_of = [&](std::string_view bytes) {
    auto vcoord = versioned_coordinate(packet::Packet::from_trusted_view(bytes));
    // A packet whose coordinate cannot be formed is checked against an empty string.
    return check(vcoord ? *vcoord : std::string());
  };
  if (!body.held) return vcoord_of(body.head);
  const std::string_view blob = body.held_bytes();
  // Only the Blob's first 256 bytes are searched. With the blank line at index 70, bytes 0 to 71
  // are appended, and when none is found, nothing is.
  const std::size_t blank = blob.substr(0, 256).find("\n\n");
  std::string headers = body.head;
  headers.append(blob.substr(0, blank == std::string_view::npos ? 0 : blank + 2));
  return vcoord_of(headers);
}

}  // namespace

// Reads by hash alone, with no coordinate resolution and no version check; a missing layer comes
// back as body_on's NotFound.
Result<std::string> SqliteRepository::reconstruct_full_packet(std::string_view hash) {
  Result<PacketBody> body = fail("no connection");
  with_read_transaction([&](sqlite3* db, sqlite::StatementCache* cache, bool) {
    body = body_on(db, cache, hash, BlobInto::Head);
  });
  if (!body) return Unexpected(std::move(body).error());
  return std::move(body->head);
}

Result<std::string> SqliteRepository::read_packet(const packet::URC& urc,
                                                  const VersionCheck& check) {
  char type = 0;
  Result<PacketBody> body = read_resolved(
      urc, type, [](sqlite3* db, sqlite::StatementCache* cache, const std::string& hash) {
        return body_on(db, cache, hash, BlobInto::Head);
      });
  if (!body) return Unexpected(std::move(body).error());
  // `check` applies only to Plex and Seal results, and a Blob is returned without it.
  if (check && type != 'B') VUSK_TRY(check_version(*body, check));
  return std::move(body->head);
}

Result<PacketBody> SqliteRepository::read_packet_body(const packet::URC& urc,
                                                      const VersionCheck& check) {
  char type = 0;
  HeldBuffers* buffers = held_buffers_.get();
  Result<PacketBody> body = read_resolved(
      urc, type, [buffers](sqlite3* db, sqlite::StatementCache* cache, const std::string& hash) {
        return body_on(db, cache, hash, BlobInto::Held, buffers);
      });
  if (!body) return body;
  if (check && type != 'B') VUSK_TRY(check_version(*body, check));
  return body;
}

Result<std::optional<SqliteRepository::Resolved>> SqliteRepository::resolve_get_location(
    const packet::URC& urc) {
  Result<std::optional<Resolved>> out = std::optional<Resolved>();
  bool unrecorded = false;
  // Resolves without a read transaction; a reader that meets an unrecorded tip defers to
  // resolve_on_writer.
  with_reader([&](sqlite3* db, sqlite::StatementCache* cache, bool on_writer) {
    out = resolve_on(db, cache, on_writer, urc, unrecorded);
  });
  if (unrecorded) out = resolve_on_writer(urc);
  return out;
}

Result<std::optional<SqliteRepository::Resolved>> SqliteRepository::resolve_on_writer(
    const packet::URC& urc) {
  std::lock_guard<std::mutex> guard(db_mutex_);
  bool unrecorded = false;
  return resolve_on(db_.get(), statements_.get(), true, urc, unrecorded);
}

// Turns a URC into a packet type letter and hash, or none. A Hash URC resolves only when a packets
// row has its first part. A coordinate URC picks by version. No version or unversioned gives the
// any-kind tip. Plex with a TAI, and an optional hash, gives that version, and Plex alone gives
// the Plex tip. Seal alone gives the Seal tip, Seal with key and TAI gives that version, and Seal
// with key alone gives that key's tip. Other combinations are Invalid.
Result<std::optional<SqliteRepository::Resolved>> SqliteRepository::resolve_on(
    sqlite3* db, sqlite::StatementCache* cache, bool on_writer, const packet::URC& urc,
    bool& unrecorded) {
  using R = std::optional<Resolved>;
  const std::vector<std::string_view> parts = urc.target_parts();
  if (urc.method() == packet::UrcMethod::Hash) {
    if (parts.empty()) return R();
    bool stored = false;
    if (auto st = statement(db, kHasPacketSql, cache); st && st->bind(1, parts[0])) {
      auto row = st->step();
      stored = row && *row;
    }
    if (!stored) return R();
    VUSK_ASSIGN_OR_RETURN(const packet::PacketType type, packet::try_hash_packet_type(parts[0]));
    return R(Resolved{packet::packet_type_letter(type), std::string(parts[0])});
  }
  VUSK_ASSIGN_OR_RETURN(const sqlite::Location loc, sqlite::parse_coordinate(urc));
  const auto meta = urc.meta();
  using Kind = packet::CoordinateVersion::Kind;
  // A tip kind without its row sets `unrecorded` on a reader: the writer
  // records the row, so the caller asks again there.
  auto from_tip = [&](std::string_view kind) -> Result<R> {
    std::optional<sqlite::Tip> found;
    if (on_writer) {
      auto tip = sqlite::read_tip(db, loc, kind, cache);
      // A lookup error counts as not found here, as does an absent tip.
      if (!tip || !*tip) return R();
      found = std::move(*tip);
    } else {
      auto peeked = sqlite::peek_tip(db, loc, kind, cache);
      if (!peeked || !peeked->tip) return R();
      if (peeked->unrecorded) {
        unrecorded = true;
        return R();
      }
      found = std::move(peeked->tip);
    }
    VUSK_ASSIGN_OR_RETURN(const packet::PacketType type,
                          packet::try_hash_packet_type(found->hash));
    return R(Resolved{packet::packet_type_letter(type), std::move(found->hash)});
  };
  auto at_tai = [&](char type, std::optional<std::string_view> key, std::string_view tai,
                    std::optional<std::string_view> hash) -> Result<R> {
    auto found = sqlite::version_at_tai(db, loc, type, key, tai, hash, cache);
    if (!found || !*found) return R();
    return R(Resolved{type, std::move(**found)});
  };
  if (!meta || meta->kind == Kind::Unversioned) return from_tip(sqlite::kTipAny);
  if (meta->kind == Kind::Plex) {
    if (meta->tai) return at_tai('P', std::nullopt, *meta->tai, meta->hash);
    if (meta->hash) return fail(ErrorCode::Invalid, "Hash without TAI not supported");
    return from_tip(sqlite::kTipPlex);
  }
  // Reached for a Seal: no key, or a hash without a TAI, is valid only with no other parts at all,
  // so key and hash without a TAI is Invalid.
  if (!meta->key || (meta->hash && !meta->tai)) {
    if (meta->key || meta->tai || meta->hash) return fail(ErrorCode::Invalid, "Invalid seal version combination");
    return from_tip(sqlite::kTipSeal);
  }
  if (meta->tai) return at_tai('S', meta->key, *meta->tai, meta->hash);
  return from_tip(sqlite::seal_key_tip(*meta->key));
}

namespace {

// Lists by how deep the URC reaches: groups, then apps, then below a location its children, kinds,
// TAIs, verifying keys or hashes at a TAI. Shapes with nothing to list, such as one with a hash
// part, give an empty list rather than an error.
Result<std::vector<std::string>> list_on(sqlite3* db, const packet::URC& urc) {
  const std::vector<std::string_view> parts = urc.target_parts();
  if (parts.empty()) return sqlite::list_groups(db);
  if (parts.size() == 1) return sqlite::list_apps(db, parts[0]);
  VUSK_ASSIGN_OR_RETURN(const sqlite::Location loc, sqlite::parse_coordinate(urc));
  const packet::TargetAndVersion split =
      packet::target_and_coordinate_version(std::string_view(urc.text()).substr(2));
  if (!split.version) return sqlite::list_children(db, loc);
  const std::string_view version = *split.version;
  if (version.substr(0, 2) == "//") return std::vector<std::string>();
  if (version.empty() || version == "/") return sqlite::list_kinds(db, loc);
  const auto meta = urc.meta();
  if (!meta) return std::vector<std::string>();
  if (meta->kind == packet::CoordinateVersion::Kind::Plex) {
    if (meta->hash) return std::vector<std::string>();
    if (meta->tai) return sqlite::list_hashes_at(db, loc, 'P', std::nullopt, *meta->tai);
    return sqlite::list_column_at(db, loc, "tai", 'P', std::nullopt);
  }
  if (meta->hash) return std::vector<std::string>();
  if (!meta->key) {
    if (meta->tai) return std::vector<std::string>();
    return sqlite::list_column_at(db, loc, "verifying_key", 'S', std::nullopt);
  }
  if (meta->tai) return sqlite::list_hashes_at(db, loc, 'S', meta->key, *meta->tai);
  return sqlite::list_column_at(db, loc, "tai", 'S', meta->key);
}

}  // namespace

Result<std::vector<std::string>> SqliteRepository::list_entries(const packet::URC& urc) {
  if (urc.method() == packet::UrcMethod::Hash) return fail("Hash method does not support listing");
  Result<std::vector<std::string>> out = std::vector<std::string>();
  // Runs on a reader, or on the writer when none can be leased, without a read transaction.
  with_reader([&](sqlite3* db, sqlite::StatementCache*, bool) { out = list_on(db, urc); });
  return out;
}

// Tip lines are gathered on the writer under `db_mutex_`, then filtered by List permission after
// the lock is released. A line the identity may not list is dropped without error.
Result<std::vector<std::string>> SqliteRepository::tips(const packet::URC& urc,
                                                        const acl::Identity& identity) {
  VUSK_ASSIGN_OR_RETURN(const std::shared_ptr<const acl::AclManager> manager,
                        check_tips_request(urc, identity));
  const bool internal = identity.is_internal();
  if (urc.target_parts().size() < 2) {
    return fail(ErrorCode::Invalid, "INVALID coordinate: TIPS requires at least //group/app/");
  }
  VUSK_ASSIGN_OR_RETURN(const sqlite::Location loc, sqlite::parse_coordinate(urc));
  const auto meta = urc.meta();
  using Kind = packet::CoordinateVersion::Kind;
  const bool has_bar = packet::target_and_coordinate_version(std::string_view(urc.text()).substr(2))
                           .version.has_value();
  // A Seal version with a key is refused only when the URC has a version part.
  if (has_bar && meta && meta->kind == Kind::Seal && meta->key) {
    return fail("INVALID_COORDINATE_VERSION: Unsupported coordinate version for TIPS");
  }
  std::vector<std::string> found;
  {
    std::lock_guard<std::mutex> guard(db_mutex_);
    sqlite3* db = db_.get();
    auto add = [&](const sqlite::Location& at, std::string_view kind) {
      if (auto line = sqlite::get_tip_versioned_coord(db, at, kind)) found.push_back(std::move(*line));
    };
    if (has_bar && meta && meta->kind == Kind::Seal) {
      VUSK_ASSIGN_OR_RETURN(const std::vector<std::string> keys,
                            sqlite::list_column_at(db, loc, "verifying_key", 'S', std::nullopt));
      // Each listed key carries one trailing character, which is dropped before it forms the key's
      // tip name.
      for (const std::string& k : keys) add(loc, sqlite::seal_key_tip(std::string_view(k).substr(0, k.size() - 1)));
    } else if (has_bar) {
      add(loc, sqlite::kTipPlex);
      add(loc, sqlite::kTipSeal);
    } else {
      // Without a version part, this gathers the location's any-kind tip, then that of each direct
      // child.
      add(loc, sqlite::kTipAny);
      VUSK_ASSIGN_OR_RETURN(const std::vector<std::string> children, sqlite::child_names(db, loc));
      for (const std::string& child : children) {
        sqlite::Location at = loc;
        // For the child path, location "a" and child "b" give "a/b", and an empty location gives
        // just "b".
        if (!at.location.empty()) at.location.push_back('/');
        at.location.append(child);
        add(at, sqlite::kTipAny);
      }
    }
  }
  std::vector<std::string> lines;
  for (std::string& line : found) {
    if (!internal) {
      VUSK_ASSIGN_OR_RETURN(const bool allowed,
                            manager->check_permission(identity, acl::AclOperation::List, line));
      if (!allowed) continue;
    }
    lines.push_back(std::move(line));
  }
  if (!internal) log_admin_event(audit_line(command::kTips, identity, urc.text()));
  return lines;
}

// ---- detach ---------------------------------------------------------------------

Result<void> SqliteRepository::detach(std::string_view hash, const acl::Identity& identity) {
  // Finds the hash's index row and, in one transaction, removes it and its Seal reference, records
  // the hash as detached and recomputes the location's tips; the packets rows themselves stay. Any
  // failed step returns early, and the Transaction rolls everything back.
  vusk::log::info(*logger(), "Detach request for hash: {}", hash);
  VUSK_TRY(check_detach(identity, hash));
  std::string vcoord;
  {
    std::lock_guard<std::mutex> guard(db_mutex_);
    sqlite3* db = db_.get();
    VUSK_ASSIGN_OR_RETURN(
        Statement st,
        Statement::prepare(db,
                           "SELECT group_name, app, location, packet_type, tai, verifying_key "
                           "FROM coordinate_index WHERE hash = ?1"));
    VUSK_TRY(st.bind(1, hash));
    VUSK_ASSIGN_OR_RETURN(const bool row, st.step());
    // Only an indexed Plex or Seal can be detached, so a Blob or an unknown hash is NotFound.
    if (!row) return fail(ErrorCode::NotFound, std::string(kHashNotRecorded));
    const sqlite::Location loc{st.text(0).value_or(""), st.text(1).value_or(""),
                               st.text(2).value_or("")};
    const std::string type = st.text(3).value_or("");
    const std::string tai = st.text(4).value_or("");
    const std::optional<std::string> key = st.text(5);
    // Built before the row is deleted, for the watch event sent after the commit.
    vcoord = type == "S" ? fmt::format("//{}/{}/{}/|/seal/{}/{}/{}", loc.group, loc.app,
                                       loc.location, key.value_or(""), tai, hash)
                         : fmt::format("//{}/{}/{}/|/plex/{}/{}", loc.group, loc.app,
                                       loc.location, tai, hash);
    Transaction tx(db);
    VUSK_TRY(tx.begin());
    VUSK_TRY(run_bound(db, "DELETE FROM coordinate_index WHERE hash = ?1", {hash}));
    VUSK_TRY(run_bound(db, "DELETE FROM plex_seal_refs WHERE seal_hash = ?1", {hash}));
    const std::int64_t now = unix_now();
    // A hash detached before keeps its first row.
    auto mark_detached = [&](std::string_view h) -> Result<void> {
      VUSK_ASSIGN_OR_RETURN(
          Statement mark,
          Statement::prepare(db, "INSERT OR IGNORE INTO detached (hash, detached_at) VALUES (?1, ?2)"));
      VUSK_TRY(mark.bind(1, h));
      VUSK_TRY(mark.bind(2, now));
      return mark.run();
    };
    VUSK_TRY(mark_detached(hash));
    if (type == "P") {
      // The Plex's Blob, once no indexed Plex refers to it, is recorded as
      // detached too. A Plex whose Blob cannot be named is left as it is.
      std::optional<std::string> blob;
      {
        VUSK_ASSIGN_OR_RETURN(
            Statement st2, Statement::prepare(db, "SELECT thin_bytes FROM packets WHERE hash = ?1"));
        VUSK_TRY(st2.bind(1, hash));
        VUSK_ASSIGN_OR_RETURN(const bool found, st2.step());
        if (found) blob = packet::trusted::trusted_extract_embedded_hash(st2.blob(0), 'B');
      }
      // Only this Plex's reference is removed, and the Blob is marked detached only when no other
      // Plex still refers to it. The empty Blob is never marked.
      if (blob && *blob != packet::kEmptyBlobHash) {
        VUSK_TRY(run_bound(db, "DELETE FROM blob_plex_refs WHERE plex_hash = ?1", {hash}));
        auto used = Statement::prepare(db, "SELECT 1 FROM blob_plex_refs WHERE blob_hash = ?1 LIMIT 1");
        bool referenced = false;
        if (used && used->bind(1, *blob)) {
          auto row = used->step();
          referenced = row && *row;
        }
        if (!referenced) VUSK_TRY(mark_detached(*blob));
      }
    }
    // Recomputed inside the same transaction, so the new tips commit together with the deletions.
    VUSK_TRY(sqlite::recompute_tips_for_location(db, loc));
    VUSK_TRY(tx.commit());
  }
  if (!identity.is_internal()) log_admin_event(audit_line(command::kDetach, identity, hash));
  handle_index_event(watch_line_detached(vcoord));
  return {};
}

// The Blob's cell only as far as its own two lines reach: deciding
// whether a packet can be served reads none of its data.
Result<std::string> SqliteRepository::read_packet_head(const packet::URC& urc,
                                                       const VersionCheck& check) {
  // Matches the 256 bytes that check_version searches for the Blob's blank line.
  constexpr std::size_t kBlobLinesMost = 256;
  char type = 0;
  Result<PacketBody> body = read_resolved(
      urc, type, [](sqlite3* db, sqlite::StatementCache* cache, const std::string& hash) {
        return body_on(db, cache, hash, BlobInto::Head, nullptr, kBlobLinesMost);
      });
  if (!body) return Unexpected(std::move(body).error());
  if (check && type != 'B') VUSK_TRY(check_version(*body, check));
  if (packet::try_headers_data(body->head)) return packet_body_head(std::move(*body));
  // A Blob whose lines run past the part read: cut the whole packet.
  VUSK_ASSIGN_OR_RETURN(std::string whole, read_packet(urc, check));
  PacketBody all;
  all.head = std::move(whole);
  return packet_body_head(std::move(all));
}

}  // namespace vusk::vuskd::repository
