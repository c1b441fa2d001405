// Stores that wait together share one transaction on the writer: a
// failing one takes back only its own effects, and none returns before the
// shared transaction committed.

#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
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

// A WAL database at `path` with one table of unique numbers; null when
// it cannot be made.
sqlite3* open_table(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK ||
      sqlite3_exec(db, "PRAGMA journal_mode=WAL; CREATE TABLE t(x INTEGER UNIQUE)", nullptr,
                   nullptr, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return nullptr;
  }
  return db;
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
  sqlite3* db = open_table(path);
  ASSERT_NE(db, nullptr);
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

// A gate the test opens once, with the moment something reached it.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool reached = false;
  bool open = false;
  void pass() {
    std::unique_lock<std::mutex> lock(mutex);
    reached = true;
    changed.notify_all();
    changed.wait(lock, [&] { return open; });
  }
  void await_reached() {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return reached; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex);
    open = true;
    changed.notify_all();
  }
};

// Counts commits; with `hold`, holds the first one at the gate.
struct CommitWatch {
  Gate* gate;
  bool hold;
  std::atomic<int> commits{0};
};

int watch_commit(void* watch) {
  auto* w = static_cast<CommitWatch*>(watch);
  if (w->commits++ == 0 && w->hold) w->gate->pass();
  return 0;
}

// Stores arrive one by one, in a known order, while the first store's
// transaction is held either in its work or in its commit.
struct ArrivalCase {
  const char* name;
  bool hold_in_commit;
  int commits;  // arrivals during the work join its batch; during the commit, the next
  int refused;  // stores whose number is this modulo 3 fail after their insert
};

void PrintTo(const ArrivalCase& c, std::ostream* os) { *os << c.name; }

class GroupCommitArrivals : public ::testing::TestWithParam<ArrivalCase> {};

TEST_P(GroupCommitArrivals, KeepArrivalOrderAndPerStoreRollback) {
  const ArrivalCase& c = GetParam();
  vusk::testsupport::TempDir dir;
  const std::string path = dir.path() + "/db";
  sqlite3* db = open_table(path);
  ASSERT_NE(db, nullptr);
  Gate gate;
  CommitWatch watch{&gate, c.hold_in_commit};
  sqlite3_commit_hook(db, watch_commit, &watch);

  constexpr int kStores = 10;
  GroupCommit group;
  std::mutex db_mutex;
  std::vector<Result<bool>> results(kStores, Result<bool>(false));
  auto store = [&](int i) {
    results[i] = group.run(db_mutex, db, nullptr, [&, i](sqlite3* conn, StatementCache*) -> Result<bool> {
      if (i == 0 && !c.hold_in_commit) gate.pass();
      const std::string sql = "INSERT INTO t VALUES (" + std::to_string(i) + ")";
      if (sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
        return fail("insert {}", i);
      }
      if (i % 3 == c.refused) return fail(ErrorCode::Invalid, "store {} refused", i);
      return true;
    });
  };
  std::vector<std::thread> threads;
  threads.emplace_back(store, 0);
  gate.await_reached();
  for (int i = 1; i < kStores; ++i) {
    threads.emplace_back(store, i);
    // The next arrives only once this one queued.
    while (group.waiting() < static_cast<std::size_t>(i + 1)) std::this_thread::yield();
  }
  gate.release();
  for (std::thread& t : threads) t.join();
  sqlite3_commit_hook(db, nullptr, nullptr);

  EXPECT_EQ(watch.commits.load(), c.commits);
  std::vector<int> order;
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT x FROM t ORDER BY rowid", -1, &st, nullptr), SQLITE_OK);
  while (sqlite3_step(st) == SQLITE_ROW) order.push_back(sqlite3_column_int(st, 0));
  sqlite3_finalize(st);
  std::vector<int> expected;
  for (int i = 0; i < kStores; ++i) {
    SCOPED_TRACE(i);
    if (i % 3 == c.refused) {
      ASSERT_FALSE(results[i]);
      EXPECT_EQ(results[i].error().code(), ErrorCode::Invalid);
    } else {
      ASSERT_TRUE(results[i]) << results[i].error().full();
      expected.push_back(i);
    }
  }
  EXPECT_EQ(order, expected);
  EXPECT_EQ(group.waiting(), 0u);
  sqlite3_close(db);
}

INSTANTIATE_TEST_SUITE_P(
    Held, GroupCommitArrivals,
    ::testing::Values(ArrivalCase{"DuringWork", false, 1, 2}, ArrivalCase{"DuringCommit", true, 2, 2},
                      // The transaction's first store fails: the rest commit in a new one.
                      ArrivalCase{"FirstRefusedDuringWork", false, 1, 0}),
    [](const ::testing::TestParamInfo<ArrivalCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vusk::vuskd::repository::sqlite
