#include "sqlite_db.hpp"

#include <fcntl.h>

#include <cerrno>

#include "vusk/common/fail.hpp"
#include "vusk/common/os_error.hpp"
#include "sqlite_page_cache.hpp"
#include "sqlite_page_memory.hpp"
#include "sqlite_wal_batch.hpp"
#include "vusk/common/private_file.hpp"

namespace vusk::vuskd::repository::sqlite {
namespace {

// A name SQLite reads as a file path (not ":memory:", a temporary database
// or a "file:" URI).
bool is_plain_path(std::string_view name) {
  return !name.empty() && name != ":memory:" && name.substr(0, 5) != "file:";
}

// SQLite counts every allocation of every connection under one process-wide
// mutex unless told not to, before its first use; nothing here reads those
// counts, and readers on their own threads all contended for it. Its page
// cache gets its memory there, and is wrapped there too. Too late (SQLite
// already in use elsewhere in the process) changes nothing.
void configure_sqlite_once(bool file_backed) {
  static const bool configured = [file_backed] {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    // An in-memory database lives whole in its cache, which a block sized
    // for a file's cache would only pin up front.
    if (file_backed) (void)give_page_memory();
    (void)install_page_cache();
    return true;
  }();
  (void)configured;
}

}  // namespace

void DbCloser::operator()(sqlite3* db) const { sqlite3_close_v2(db); }

Result<Db> open_db(std::string_view name) {
  const std::string path(name);
  if (path.find('\0') != std::string::npos) return fail("database name holds a NUL byte");
  // The database holds the repository's signing key. SQLite would create
  // it with the mask's mode, and gives its -wal and -shm files the mode of
  // the database file, so making the file owner-only first covers all three.
  if (is_plain_path(path) && !open_private_file(path, O_RDWR)) {
    return fail("open {}: {}", path, os_error_text(errno));
  }
  configure_sqlite_once(is_plain_path(path));
  sqlite3* raw = nullptr;
  const int flags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, wal_batch_vfs());
  Db db(raw);
  if (rc != SQLITE_OK) {
    return fail("open {}: {}", path, raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
  }
  sqlite3_extended_result_codes(raw, 1);
  return db;
}

Result<void> exec(sqlite3* db, const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = message ? message : sqlite3_errmsg(db);
    sqlite3_free(message);
    return fail(std::move(text));
  }
  return {};
}

Result<void> exec_cached(sqlite3* db, StatementCache* cache, const char* sql) {
  if (cache == nullptr) return exec(db, sql);
  VUSK_ASSIGN_OR_RETURN(Statement st, Statement::cached(*cache, db, sql));
  // The same text as exec gives, read before the statement is reset.
  if (!st.run()) return fail(std::string(sqlite3_errmsg(db)));
  return {};
}

namespace {

// Reads the first `size` bytes of a cell whose length passes `fits`.
template <typename Fits>
Result<void> read_blob_bytes(sqlite3* db, const char* table, const char* column,
                             std::int64_t rowid, char* dest, std::size_t size, Fits fits) {
  sqlite3_blob* blob = nullptr;
  if (sqlite3_blob_open(db, "main", table, column, rowid, 0, &blob) != SQLITE_OK) {
    std::string message = sqlite3_errmsg(db);
    sqlite3_blob_close(blob);
    return fail(std::move(message));
  }
  const bool fit = fits(static_cast<std::size_t>(sqlite3_blob_bytes(blob)));
  const int rc = fit ? sqlite3_blob_read(blob, dest, static_cast<int>(size), 0) : SQLITE_OK;
  std::string message = rc == SQLITE_OK ? std::string() : std::string(sqlite3_errmsg(db));
  sqlite3_blob_close(blob);
  if (!fit) return fail("stored value changed size");
  if (rc != SQLITE_OK) return fail(std::move(message));
  return {};
}

}  // namespace

Result<void> read_blob(sqlite3* db, const char* table, const char* column, std::int64_t rowid,
                       char* dest, std::size_t size) {
  return read_blob_bytes(db, table, column, rowid, dest, size,
                         [size](std::size_t bytes) { return bytes == size; });
}

Result<void> read_blob_start(sqlite3* db, const char* table, const char* column,
                             std::int64_t rowid, char* dest, std::size_t size) {
  return read_blob_bytes(db, table, column, rowid, dest, size,
                         [size](std::size_t bytes) { return bytes >= size; });
}

Result<Statement> Statement::prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) !=
      SQLITE_OK) {
    sqlite3_finalize(raw);
    return fail(sqlite3_errmsg(db));
  }
  return Statement(db, raw);
}

Result<Statement> Statement::cached(StatementCache& cache, sqlite3* db, const char* sql) {
  for (StatementCache::Entry& entry : cache.entries_) {
    if (entry.sql != sql) continue;
    if (*entry.busy) return prepare(db, sql);
    *entry.busy = true;
    return Statement(db, entry.stmt, entry.busy.get());
  }
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) {
    sqlite3_finalize(raw);
    return fail(sqlite3_errmsg(db));
  }
  cache.entries_.push_back({sql, raw, std::make_unique<bool>(true)});
  return Statement(db, raw, cache.entries_.back().busy.get());
}

void Statement::Finalizer::operator()(sqlite3_stmt* s) const {
  if (!busy) {
    sqlite3_finalize(s);
    return;
  }
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  *busy = false;
}

void StatementCacheDeleter::operator()(StatementCache* cache) const { delete cache; }

StatementCache::~StatementCache() {
  for (Entry& entry : entries_) sqlite3_finalize(entry.stmt);
}

Error Statement::error(std::string_view what) const {
  return Error(fmt::format("{}: {}", what, sqlite3_errmsg(db_)));
}

Result<void> Statement::bind(int index, std::string_view text) {
  // A view may be empty with a null pointer: SQLite would bind NULL then.
  const char* data = text.data() ? text.data() : "";
  if (sqlite3_bind_text(stmt_.get(), index, data, static_cast<int>(text.size()), SQLITE_STATIC) !=
      SQLITE_OK) {
    return Unexpected(error("bind"));
  }
  return {};
}

Result<void> Statement::bind_blob(int index, std::string_view bytes) {
  const char* data = bytes.data() ? bytes.data() : "";
  if (sqlite3_bind_blob64(stmt_.get(), index, data, bytes.size(), SQLITE_STATIC) != SQLITE_OK) {
    return Unexpected(error("bind"));
  }
  return {};
}

Result<void> Statement::bind(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_.get(), index, value) != SQLITE_OK) return Unexpected(error("bind"));
  return {};
}

Result<void> Statement::bind_null(int index) {
  if (sqlite3_bind_null(stmt_.get(), index) != SQLITE_OK) return Unexpected(error("bind"));
  return {};
}

Result<void> Statement::bind(int index, const std::optional<std::string_view>& text) {
  return text ? bind(index, *text) : bind_null(index);
}

Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Unexpected(error("step"));
}

Result<void> Statement::run() {
  while (true) {
    VUSK_ASSIGN_OR_RETURN(const bool row, step());
    if (!row) return {};
  }
}

std::optional<std::string> Statement::text(int column) const {
  if (sqlite3_column_type(stmt_.get(), column) == SQLITE_NULL) return std::nullopt;
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_.get(), column));
  const int n = sqlite3_column_bytes(stmt_.get(), column);
  if (!p) return std::string();
  return std::string(p, static_cast<std::size_t>(n));
}

std::string_view Statement::blob(int column) const {
  const void* p = sqlite3_column_blob(stmt_.get(), column);
  const int n = sqlite3_column_bytes(stmt_.get(), column);
  if (!p) return {};
  return std::string_view(static_cast<const char*>(p), static_cast<std::size_t>(n));
}

}  // namespace vusk::vuskd::repository::sqlite
