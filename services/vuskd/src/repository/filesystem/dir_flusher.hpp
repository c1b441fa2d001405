#pragma once
// Directory flushes shared by concurrent stores, run side by side.
//
// A store may return once a flush of each directory it added to has
// completed, where that flush began after the store's entry was made. One
// flush serves every store that asked before it began: a store asking while
// a flush of the directory is running waits for the next one, and every
// store asking until that one begins shares it. The flushes run at once on
// a few worker threads, so a store that touched ten directories waits about
// as long as for one flush, not for ten in a row; the files of one store
// are flushed side by side the same way. The caller runs one flush it
// began itself, so a store that needs a single flush hands nothing over.
//
// A failed flush fails every store it served. A directory that is gone (a
// detach pruned it) has nothing left to flush and counts as flushed.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "vusk/common/result.hpp"
#include "vusk/vuskd/repository/file_ops.hpp"

namespace vusk::vuskd::repository {

class DirFlusher {
 public:
  // At most `max_workers` flushes run at once; workers start when needed
  // (with none, or when no thread can be started, the waiting callers run
  // the flushes themselves)
  // and stay until the flusher goes.
  explicit DirFlusher(FileOps& ops, std::size_t max_workers = kDefaultWorkers);
  ~DirFlusher();
  DirFlusher(const DirFlusher&) = delete;
  DirFlusher& operator=(const DirFlusher&) = delete;

  // Returns once each directory has been flushed by a flush that began
  // after this call; the first failure in the given order ("fsync <dir>:
  // <os error>") is returned, after every flush has ended.
  Result<void> flush(const std::vector<std::string>& dirs);

  // fsyncs each open file, side by side; each call's errno (0: flushed),
  // in the given order.
  std::vector<int> sync_files(const std::vector<int>& fds);

  // Calls of `flush` and `sync_files` now waiting.
  std::size_t waiting() const;

  static constexpr std::size_t kDefaultWorkers = 32;

 private:
  // One caller of `flush` or `sync_files`, woken once: when the last of
  // its rounds has ended, not at each of them.
  struct Waiter {
    std::size_t pending = 0;  // its rounds not yet ended
    std::condition_variable ended;
  };
  // One flush and the stores it serves.
  struct Round {
    bool done = false;
    int error = 0;  // errno of a failed flush
    std::vector<Waiter*> waiters;
  };
  struct Dir {
    std::shared_ptr<Round> next;  // not begun yet: new stores join it
    bool running = false;
  };
  // A directory's next round (taken when it begins) or one file's flush.
  struct Job {
    std::string dir;
    int fd = -1;
    std::shared_ptr<Round> round;
  };

  // With mutex_ held. A directory's round not yet queued becomes `own`
  // (the caller's to run) when that is still empty; the others are queued.
  std::shared_ptr<Round> join(const std::string& dir, std::optional<Job>& own);
  void enqueue(Job job);
  // Runs `own` first, then waits until every round has ended.
  void wait_all(std::unique_lock<std::mutex>& lock,
                const std::vector<std::shared_ptr<Round>>& rounds, std::optional<Job> own);
  void work();
  // Takes the first job and runs it, the lock let go meanwhile.
  void run_one(std::unique_lock<std::mutex>& lock);
  void run(std::unique_lock<std::mutex>& lock, Job job);

  FileOps& ops_;
  const std::size_t max_workers_;
  mutable std::mutex mutex_;
  std::condition_variable queued_;  // workers: a job is waiting
  std::unordered_map<std::string, Dir> dirs_;  // only those queued or running
  std::deque<Job> queue_;
  std::vector<std::thread> workers_;
  std::size_t idle_ = 0;
  std::size_t waiting_ = 0;
  bool stopping_ = false;
};

}  // namespace vusk::vuskd::repository
