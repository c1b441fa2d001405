#pragma once
// Checkpoints of a WAL database on a thread of their own. SQLite's own
// automatic checkpoint runs inside the commit that crosses the WAL size
// limit, syncing the WAL and the database file while the writer, and every
// store queued behind it, waits. Here that commit only wakes this thread,
// which copies the WAL back with its own connection under the same sync
// setting (a passive checkpoint: it waits for no reader and no writer).
// What reaches the disk, and when, stays as it was: commits write the WAL
// unsynced, each checkpoint syncs the WAL and then the database. A WAL
// that still grows to kWalLimitFrames is checkpointed by the writer.

#include <sqlite3.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "sqlite_db.hpp"

namespace vusk::vuskd::repository::sqlite {

class Checkpointer {
 public:
  // The WAL size, in frames, that calls for a checkpoint: SQLite's default.
  static constexpr int kWalFrames = 1000;
  // The WAL size at which the writer checkpoints in its own commit.
  static constexpr int kWalLimitFrames = 3 * kWalFrames;

  // Takes over the checkpoints of `writer`'s file database. None, leaving
  // SQLite's own in place, for an in-memory database or when the second
  // connection or the thread cannot be had.
  static std::unique_ptr<Checkpointer> start(sqlite3* writer);
  // Hands the checkpoints back to the writer and joins the thread. The
  // writer must be idle.
  ~Checkpointer();
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

 private:
  Checkpointer(sqlite3* writer, Db db) : writer_(writer), db_(std::move(db)) {}
  static int on_commit(void* self, sqlite3* db, const char* schema, int frames);
  void run();

  sqlite3* writer_;
  Db db_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool due_ = false;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace vusk::vuskd::repository::sqlite
