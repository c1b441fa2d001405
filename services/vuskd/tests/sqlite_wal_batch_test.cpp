// Commits written through the batching VFS: each is whole in the WAL, for
// a reader on the platform's VFS, the moment it returns, whatever its size
// (one frame, a few, more than one batch holds, a page rewritten within
// its transaction).

#include <sqlite3.h>

#include <string>

#include <gtest/gtest.h>

#include "sqlite_db.hpp"
#include "sqlite_wal_batch.hpp"
#include "vusk/testsupport/temp_dir.hpp"

namespace vusk::vuskd::repository::sqlite {
namespace {

struct Totals {
  long long rows = -1;
  long long bytes = -1;
};

Totals totals(sqlite3* db) {
  Totals t;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT count(*), coalesce(sum(length(b)), 0) FROM t", -1, &st,
                         nullptr) != SQLITE_OK) {
    return t;
  }
  if (sqlite3_step(st) == SQLITE_ROW) {
    t.rows = sqlite3_column_int64(st, 0);
    t.bytes = sqlite3_column_int64(st, 1);
  }
  sqlite3_finalize(st);
  return t;
}

TEST(WalBatch, EveryCommitIsWholeForAnotherConnectionAtOnce) {
  ASSERT_NE(wal_batch_vfs(), nullptr);
  vusk::testsupport::TempDir dir;
  const std::string path = dir.path() + "/db";
  auto writer = open_db(path);
  ASSERT_TRUE(writer) << writer.error().message();
  sqlite3* db = writer->get();
  ASSERT_TRUE(exec(db,
                   "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA cache_size=20;"
                   "CREATE TABLE t(a INTEGER PRIMARY KEY, b BLOB)"));
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  // Bytes per commit; the small cache makes the large ones spill pages to
  // the WAL before their commit, and rewrite them there.
  const int sizes[] = {10, 5000, 40000, 300000, 2000000, 1, 130000};
  long long rows = 0, bytes = 0;
  for (const int size : sizes) {
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO t(b) VALUES (zeroblob(?1))", -1, &st, nullptr),
              SQLITE_OK);
    sqlite3_bind_int(st, 1, size);
    ASSERT_TRUE(exec(db, "BEGIN IMMEDIATE"));
    ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);
    ASSERT_TRUE(exec(db, "UPDATE t SET b = zeroblob(length(b)) WHERE a = 1"));
    ASSERT_TRUE(exec(db, "COMMIT"));
    ++rows;
    bytes += size;
    const Totals seen = totals(reader);
    EXPECT_EQ(seen.rows, rows) << "after a commit of " << size;
    EXPECT_EQ(seen.bytes, bytes) << "after a commit of " << size;
  }
  sqlite3_close(reader);
  writer->reset();
  // Reopened from the files alone, all of it is there.
  auto again = open_db(path);
  ASSERT_TRUE(again);
  const Totals reopened = totals(again->get());
  EXPECT_EQ(reopened.rows, rows);
  EXPECT_EQ(reopened.bytes, bytes);
}

}  // namespace
}  // namespace vusk::vuskd::repository::sqlite
