// The page cache passes on every truncation that can drop a page: a
// transaction that grew the database and split its pages, then rolled
// back, leaves no page of its own behind for the next one to reuse, and a
// database cut shorter keeps no page past its end in the cache.

#include <sqlite3.h>

#include <string>

#include <gtest/gtest.h>

#include "sqlite_page_cache.hpp"
#include "vusk/testsupport/temp_dir.hpp"

namespace vusk::vuskd::repository::sqlite {
namespace {

// Once per process, before SQLite's first use.
bool installed() {
  static const bool done = install_page_cache();
  return done;
}

std::string one(sqlite3* db, const char* sql) {
  sqlite3_stmt* st = nullptr;
  std::string out;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
    out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  }
  sqlite3_finalize(st);
  return out;
}

// Random keys, so the index splits pages in every order, and rows the
// rolled-back transaction wrote over the pages it made.
void fill(sqlite3* db, int rows, char byte) {
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO t VALUES (randomblob(24), ?1)", -1, &st, nullptr),
            SQLITE_OK);
  const std::string value(300, byte);
  for (int i = 0; i < rows; ++i) {
    sqlite3_bind_blob(st, 1, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
    ASSERT_EQ(sqlite3_step(st), SQLITE_DONE) << sqlite3_errmsg(db);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
}

// A database at `path` with table t, opened with `pragmas` before it is
// made; null (and a failure) when it cannot be.
sqlite3* open_table(const std::string& path, const std::string& pragmas) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
    ADD_FAILURE() << "open " << path;
    sqlite3_close(db);
    return nullptr;
  }
  const std::string sql = pragmas + " CREATE TABLE t(k BLOB PRIMARY KEY, v BLOB)";
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sqlite3_errmsg(db);
    sqlite3_close(db);
    return nullptr;
  }
  return db;
}

TEST(SqlitePageCache, RolledBackGrowthLeavesNoPageForTheNextTransaction) {
  ASSERT_TRUE(installed());
  vusk::testsupport::TempDir dir;
  const std::string path = dir.path() + "/db";
  sqlite3* db = open_table(path, "PRAGMA journal_mode=WAL; PRAGMA cache_size=-32768;");
  ASSERT_NE(db, nullptr);
  ASSERT_EQ(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
  fill(db, 2000, 'a');
  ASSERT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  const std::string pages = one(db, "PRAGMA page_count");

  ASSERT_EQ(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
  fill(db, 2000, 'b');
  ASSERT_EQ(sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(one(db, "PRAGMA page_count"), pages);

  // The pages past the end are made anew, not taken from the cache with
  // the rolled-back rows on them.
  ASSERT_EQ(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
  fill(db, 1000, 'c');
  ASSERT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(one(db, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(one(db, "SELECT count(*) FROM t"), "3000");
  EXPECT_EQ(one(db, "SELECT count(*) FROM t WHERE substr(v, 1, 1) = x'62'"), "0");
  sqlite3_close(db);

  // A fresh connection reads the same from the file.
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(one(db, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(one(db, "SELECT count(*) FROM t"), "3000");
  sqlite3_close(db);
}

int cache_bytes(sqlite3* db) {
  int used = 0;
  int highwater = 0;
  sqlite3_db_status(db, SQLITE_DBSTATUS_CACHE_USED, &used, &highwater, 0);
  return used;
}

TEST(SqlitePageCache, PagesPastTheEndOfAShrunkDatabaseAreDropped) {
  ASSERT_TRUE(installed());
  vusk::testsupport::TempDir dir;
  const std::string path = dir.path() + "/db";
  sqlite3* db = open_table(
      path, "PRAGMA auto_vacuum=FULL; PRAGMA journal_mode=WAL; PRAGMA cache_size=-32768;");
  ASSERT_NE(db, nullptr);
  ASSERT_EQ(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
  fill(db, 2000, 'a');
  ASSERT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  const int full = cache_bytes(db);
  const int pages = std::stoi(one(db, "PRAGMA page_count"));
  ASSERT_GT(pages, 100);

  // The commit moves the pages still in use to the front and cuts the
  // file: the cache keeps none of those past its end.
  ASSERT_EQ(sqlite3_exec(db, "DELETE FROM t", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_LT(std::stoi(one(db, "PRAGMA page_count")), 10);
  EXPECT_LT(cache_bytes(db), full / 10);

  // New rows on the numbers those pages had read back as written.
  fill(db, 1000, 'c');
  EXPECT_EQ(one(db, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(one(db, "SELECT count(*) FROM t WHERE substr(v, 1, 1) = x'63'"), "1000");
  sqlite3_close(db);
}

}  // namespace
}  // namespace vusk::vuskd::repository::sqlite
