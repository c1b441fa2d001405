#pragma once
// Group commit on the one writer connection: stores that are in flight at
// the same moment share one transaction. They run in arrival order, each
// after the first inside a savepoint of its own, so a failing store rolls
// back only what it did (the first, the whole transaction, which then
// holds nothing else), and each sees the ones before it as if they had
// committed alone; the store after a failed first opens a new
// transaction. No store's call returns before its transaction has
// committed; a failed commit fails every store in it.
//
// The first caller that finds no batch running leads: it takes the
// connection's mutex and runs what has queued (itself first), then, before
// committing, whatever queued meanwhile, at most `kMaxBatch` stores in
// all; nothing waits on a timer, so a lone store commits at once. Stores
// that arrive during the commit form the next batch, whose first store the
// leader wakes to lead it. A store is woken only when its result is in or
// it is to lead, never for another's batch.

#include <sqlite3.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "sqlite_db.hpp"
#include "vusk/common/result.hpp"

namespace vusk::vuskd::repository::sqlite {

class GroupCommit {
 public:
  static constexpr std::size_t kMaxBatch = 64;

  // One store's effects on the connection; its value is the store's.
  using Work = std::function<Result<bool>(sqlite3* db, StatementCache* cache)>;

  // Runs `work` in the next shared transaction on `db`, whose statements
  // run under `db_mutex`; gives its result once that transaction ended.
  Result<bool> run(std::mutex& db_mutex, sqlite3* db, StatementCache* cache, Work work);

  // Stores called and not yet answered.
  std::size_t waiting() const;

 private:
  struct Entry {
    Work* work = nullptr;
    std::optional<Result<bool>> result;
    bool lead = false;  // handed the next batch by the one before
    std::condition_variable wake;
  };
  // Moves queued stores onto the end of `batch`, up to kMaxBatch in all.
  void take_queued(std::vector<std::shared_ptr<Entry>>& batch);
  // One result per entry of `batch`, in order; `batch` grows by the stores
  // that queue while it runs.
  std::vector<Result<bool>> run_batch(std::mutex& db_mutex, sqlite3* db, StatementCache* cache,
                                      std::vector<std::shared_ptr<Entry>>& batch);

  mutable std::mutex mutex_;
  std::size_t waiting_ = 0;
  std::deque<std::shared_ptr<Entry>> queue_;  // arrival order
  bool leading_ = false;
};

}  // namespace vusk::vuskd::repository::sqlite
