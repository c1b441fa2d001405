// A repository's SQLite page cache keeps its pages in the process's block,
// not in fresh heap memory. Its own executable: the block can only be
// handed over before SQLite's first use in the process.

#include <sqlite3.h>

#include <string>

#include <gtest/gtest.h>

#include "sqlite_db.hpp"
#include "vusk/testsupport/temp_dir.hpp"

namespace vusk::vuskd::repository::sqlite {
namespace {

sqlite3_int64 status_now(int op) {
  sqlite3_int64 now = 0;
  sqlite3_int64 highest = 0;
  EXPECT_EQ(sqlite3_status64(op, &now, &highest, 0), SQLITE_OK);
  return now;
}

TEST(PageMemory, PagesReadAndWrittenSitInTheBlock) {
  vusk::testsupport::TempDir dir;
  auto db = open_db(dir.path() + "/db");
  ASSERT_TRUE(db) << db.error().message();
  // Enough rows for a few hundred pages, written and then read back.
  ASSERT_TRUE(exec(db->get(),
                   "PRAGMA journal_mode=WAL; CREATE TABLE t(k TEXT PRIMARY KEY, v BLOB);"
                   "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000)"
                   " INSERT INTO t SELECT hex(randomblob(24)), randomblob(300) FROM n;"
                   "SELECT count(*) FROM t WHERE v IS NOT NULL;"));
  EXPECT_GT(status_now(SQLITE_STATUS_PAGECACHE_USED), 100);
  EXPECT_EQ(status_now(SQLITE_STATUS_PAGECACHE_OVERFLOW), 0);
}

}  // namespace
}  // namespace vusk::vuskd::repository::sqlite
