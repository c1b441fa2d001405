// Stores that wait together share one transaction on the writer, each in
// a savepoint of its own: a failing one takes back only its own effects,
// and none returns before the shared transaction committed.

#include <sqlite3.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sqlite_group_commit.hpp"
#include "vusk/common/fail.hpp"
#include "vusk/testsupport/temp_dir.hpp"

namespace vusk::vuskd::repository::sqlite {
namespace {

int count_commit(void* commits) {
  ++*static_cast<std::atomic<int>*>(commits);
  return 0;
}

int rows(sqlite3* db, const std::string& where) {
  sqlite3_stmt* st = nullptr;
  const std::string sql = "SELECT count(*) FROM t WHERE " + where;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return -1;
  const int n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int(st, 0) : -1;
  sqlite3_finalize(st);
  return n;
}

TEST(GroupCommit, WaitingStoresShareOneTransactionAndAFailureTakesBackOnlyItsOwn) {
  vusk::testsupport::TempDir dir;
  const std::string path = dir.path() + "/db";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA journal_mode=WAL; CREATE TABLE t(x INTEGER UNIQUE)",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  std::atomic<int> commits{0};
  sqlite3_commit_hook(db, count_commit, &commits);

  constexpr int kStores = 24;
  GroupCommit group;
  std::mutex db_mutex;
  std::vector<Result<bool>> results(kStores, Result<bool>(false));
  std::vector<int> seen_after(kStores, -1);
  std::vector<std::thread> threads;
  {
    // The writer is busy: every store queues behind it.
    std::unique_lock<std::mutex> busy(db_mutex);
    for (int i = 0; i < kStores; ++i) {
      threads.emplace_back([&, i] {
        results[i] = group.run(db_mutex, db, nullptr, [i](sqlite3* c, StatementCache*) -> Result<bool> {
          const std::string sql = "INSERT INTO t VALUES (" + std::to_string(i) + ")";
          if (sqlite3_exec(c, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
            return fail("insert {}", i);
          }
          // Every third store fails after its insert.
          if (i % 3 == 2) return fail(ErrorCode::Invalid, "store {} refused", i);
          return true;
        });
        // Returned means committed: another connection sees the row.
        sqlite3* other = nullptr;
        if (sqlite3_open(path.c_str(), &other) == SQLITE_OK) {
          // Opening beside a busy writer may meet a lock for a moment.
          sqlite3_busy_timeout(other, 10000);
          seen_after[i] = rows(other, "x = " + std::to_string(i));
        }
        sqlite3_close(other);
      });
    }
    while (group.waiting() < kStores) std::this_thread::yield();
  }
  for (std::thread& t : threads) t.join();

  // The first caller's batch (possibly itself alone), then all the rest.
  EXPECT_LE(commits.load(), 2);
  for (int i = 0; i < kStores; ++i) {
    SCOPED_TRACE(i);
    if (i % 3 == 2) {
      ASSERT_FALSE(results[i]);
      EXPECT_EQ(results[i].error().code(), ErrorCode::Invalid);
      EXPECT_EQ(seen_after[i], 0);
    } else {
      ASSERT_TRUE(results[i]) << results[i].error().full();
      EXPECT_EQ(seen_after[i], 1);
    }
  }
  EXPECT_EQ(rows(db, "1"), kStores - kStores / 3);
  EXPECT_EQ(group.waiting(), 0u);
  sqlite3_close(db);
}

}  // namespace
}  // namespace vusk::vuskd::repository::sqlite
