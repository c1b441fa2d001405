// WAL checkpoints run on their own thread, once per so many frames
// appended, never in the writer's commit; and the WAL stays bounded under
// steady commits even while a reader is always on it.

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "sqlite_checkpointer.hpp"
#include "vusk/testsupport/temp_dir.hpp"

namespace vusk::vuskd::repository::sqlite {
namespace {

long file_size(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : 0;
}

TEST(Checkpointer, SteadyCommitsBesideABusyReaderKeepTheWalBoundedWithFewCheckpoints) {
  vusk::testsupport::TempDir dir;
  const std::string path = dir.path() + "/db";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
                         "CREATE TABLE t(x BLOB)",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  std::mutex db_mutex;
  auto checkpointer = Checkpointer::start(db, db_mutex);
  ASSERT_NE(checkpointer, nullptr);

  // A reader always on the WAL: a checkpoint beside it never copies the
  // frames it reads, and the WAL cannot start over while it holds them.
  std::atomic<bool> stop{false};
  std::atomic<long> reads{0};
  std::thread reader([&] {
    sqlite3* r = nullptr;
    if (sqlite3_open_v2(path.c_str(), &r, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return;
    sqlite3_busy_timeout(r, 5000);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(r, "SELECT count(*) FROM t", -1, &st, nullptr);
    while (!stop.load()) {
      while (sqlite3_step(st) == SQLITE_ROW) {
      }
      sqlite3_reset(st);
      ++reads;
    }
    sqlite3_finalize(st);
    sqlite3_close(r);
  });

  // About three frames per commit (a page of the table's tail, a new page
  // and the root), 4,000 commits: four times the WAL's limit.
  const std::string row(3000, 'x');
  sqlite3_stmt* insert = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?1)", -1, &insert, nullptr), SQLITE_OK);
  constexpr int kCommits = 4000;
  long largest_wal = 0;
  for (int i = 0; i < kCommits; ++i) {
    std::lock_guard<std::mutex> guard(db_mutex);
    sqlite3_bind_blob(insert, 1, row.data(), static_cast<int>(row.size()), SQLITE_STATIC);
    ASSERT_EQ(sqlite3_step(insert), SQLITE_DONE) << sqlite3_errmsg(db);
    sqlite3_reset(insert);
    largest_wal = std::max(largest_wal, file_size(path + "-wal"));
  }
  sqlite3_finalize(insert);
  stop.store(true);
  reader.join();
  EXPECT_GT(reads.load(), 0);

  // The WAL file keeps its largest size: the limit, plus the frames
  // committed before the checkpoint got the writer's mutex; unchecked it
  // would hold all 12,000.
  const long frame = 4096 + 24;
  EXPECT_LT(largest_wal / frame, 2 * Checkpointer::kWalLimitFrames);
  EXPECT_GE(checkpointer->whole_runs(), 1) << checkpointer->passive_runs();
  // One checkpoint per kWalFrames frames appended at most, not one per
  // commit once the WAL is long.
  const int runs = checkpointer->passive_runs() + checkpointer->whole_runs();
  EXPECT_LE(runs, 4 * kCommits / Checkpointer::kWalFrames + 1);
  checkpointer.reset();
  sqlite3_close(db);
}

}  // namespace
}  // namespace vusk::vuskd::repository::sqlite
