#pragma once
// Thin owners of an SQLite connection and of one prepared statement. Every
// value reaches SQL as a bound parameter; statement texts are constants of
// the backend. Statements are prepared on each use, except the few run on
// every store or read, which a StatementCache keeps prepared.

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vusk/common/result.hpp"
#include "vusk/vuskd/repository/sqlite_repository.hpp"

namespace vusk::vuskd::repository::sqlite {

using Db = std::unique_ptr<sqlite3, DbCloser>;

// Opens read-write, creating, with URI names and no per-connection mutex.
// A database file it creates is owner-only (0600), whatever the mask.
Result<Db> open_db(std::string_view name);

// Runs a batch of constant statements.
Result<void> exec(sqlite3* db, const char* sql);

class StatementCache;

// Runs one constant statement; kept prepared in `cache` when one is given,
// for the few that run on every store or read.
Result<void> exec_cached(sqlite3* db, StatementCache* cache, const char* sql);

// Copies `size` bytes of a BLOB cell straight into `dest`, without SQLite
// first assembling the whole value in memory of its own.
Result<void> read_blob(sqlite3* db, const char* table, const char* column, std::int64_t rowid,
                       char* dest, std::size_t size);
// The first `size` bytes of the value, which holds at least that many
// ("stored value changed size" when it holds fewer).
Result<void> read_blob_start(sqlite3* db, const char* table, const char* column,
                             std::int64_t rowid, char* dest, std::size_t size);

class Statement {
 public:
  static Result<Statement> prepare(sqlite3* db, std::string_view sql);
  // As prepare, but the statement is taken from `cache` when it holds an
  // idle one of this text, and handed back reset when done.
  static Result<Statement> cached(StatementCache& cache, sqlite3* db, const char* sql);

  // Binds the 1-based parameter; the text must outlive the statement's steps.
  Result<void> bind(int index, std::string_view text);
  Result<void> bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Result<void> bind_blob(int index, std::string_view bytes);
  Result<void> bind(int index, std::int64_t value);
  Result<void> bind_null(int index);
  // Binds text, or NULL for none.
  Result<void> bind(int index, const std::optional<std::string_view>& text);

  // True while a row is ready; false when done.
  Result<bool> step();
  // Runs to completion, expecting no rows of interest.
  Result<void> run();
  // The number of rows the last run changed.
  int changes() const { return sqlite3_changes(db_); }

  // The column as text; none for NULL.
  std::optional<std::string> text(int column) const;
  std::string_view blob(int column) const;
  std::int64_t int64(int column) const { return sqlite3_column_int64(stmt_.get(), column); }

 private:
  // Finalizes, or for a cached statement resets it and marks it idle.
  struct Finalizer {
    bool* busy = nullptr;
    void operator()(sqlite3_stmt* s) const;
  };
  Statement(sqlite3* db, sqlite3_stmt* stmt, bool* busy = nullptr)
      : db_(db), stmt_(stmt, Finalizer{busy}) {}
  Error error(std::string_view what) const;

  sqlite3* db_;
  std::unique_ptr<sqlite3_stmt, Finalizer> stmt_;
};

// Statements of one connection kept prepared, keyed by their constant
// text (compared by address). Used under the connection's mutex; destroyed
// before the connection closes. A statement asked for while in use is
// prepared afresh instead.
class StatementCache {
 public:
  StatementCache() = default;
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;
  ~StatementCache();

 private:
  friend class Statement;
  struct Entry {
    const char* sql;
    sqlite3_stmt* stmt;
    std::unique_ptr<bool> busy;
  };
  std::vector<Entry> entries_;
};

}  // namespace vusk::vuskd::repository::sqlite
