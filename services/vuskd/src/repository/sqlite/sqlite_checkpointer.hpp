#pragma once
// Checkpoints of a WAL database on a thread of their own. SQLite's own
// automatic checkpoint runs inside the commit that crosses the WAL size
// limit, and again in every commit after it while the WAL stays that long,
// syncing the WAL and the database file while the writer, and every store
// queued behind it, waits. Here a commit only wakes this thread, once per
// kWalFrames frames appended, and the thread copies the WAL back with its
// own connection under the same sync setting (a passive checkpoint: it
// waits for no reader and no writer). What reaches the disk, and when,
// stays as it was: commits write the WAL unsynced, each checkpoint syncs
// the WAL and then the database.
//
// A passive checkpoint beside steady commits never copies the last of
// them, and only a WAL copied back whole starts over. Once the WAL holds
// kWalLimitFrames, the thread therefore takes the writer's mutex for one
// checkpoint that copies the rest (most frames already copied) and waits
// for readers of the WAL to move on, so the next commit starts the WAL
// over: the WAL stays near that size however steady the writes.

#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "sqlite_db.hpp"

namespace vusk::vuskd::repository::sqlite {

class Checkpointer {
 public:
  // Frames appended since the last checkpoint that call for the next one:
  // SQLite's default WAL size.
  static constexpr int kWalFrames = 1000;
  // The WAL size at which it is copied back whole and started over.
  static constexpr int kWalLimitFrames = 3 * kWalFrames;
  // How long that checkpoint waits for readers still on the WAL.
  static constexpr int kReaderWaitMs = 1000;

  // Takes over the checkpoints of `writer`'s file database, whose
  // statements run under `writer_mutex`. None, leaving SQLite's own in
  // place, for an in-memory database or when the second connection or the
  // thread cannot be had.
  static std::unique_ptr<Checkpointer> start(sqlite3* writer, std::mutex& writer_mutex);
  // Hands the checkpoints back to the writer and joins the thread. The
  // writer must be idle, its mutex not held by the caller.
  ~Checkpointer();
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  // Checkpoints run so far, passive and whole.
  int passive_runs() const { return passive_runs_.load(); }
  int whole_runs() const { return whole_runs_.load(); }

 private:
  Checkpointer(sqlite3* writer, std::mutex& writer_mutex, Db db)
      : writer_(writer), writer_mutex_(writer_mutex), db_(std::move(db)) {}
  static int on_commit(void* self, sqlite3* db, const char* schema, int frames);
  void run();
  // Copies the whole WAL back, under the writer's mutex, and has the next
  // commit start it over; SQLITE_BUSY when readers stayed on it too long.
  int copy_whole();

  sqlite3* writer_;
  std::mutex& writer_mutex_;
  Db db_;
  // The writer's own, read and written only in its commits.
  int last_frames_ = 0;  // the WAL's size after the last commit
  int woken_at_ = 0;     // the WAL's size when the thread was last woken
  std::atomic<bool> busy_{false};  // woken and not yet done
  std::atomic<int> passive_runs_{0};
  std::atomic<int> whole_runs_{0};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool due_ = false;
  bool whole_ = false;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace vusk::vuskd::repository::sqlite
