#pragma once
// Group commit on the one writer connection: stores that wait at the same
// moment share one transaction. Each runs inside a savepoint of its own, in
// arrival order, so a failing store rolls back only what it did, and each
// sees the ones before it as if they had committed alone. No store's call
// returns before the shared transaction has committed; a failed commit
// fails every store in it.
//
// The first caller that finds no batch running leads: it takes the
// connection's mutex, runs what has queued (itself included, at most
// `kMaxBatch` stores), commits, and wakes the others. Callers behind a
// running batch queue up and form the next one.

#include <sqlite3.h>

#include <condition_variable>
#include <cstddef>
#include <functional>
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
    Work* work;
    std::optional<Result<bool>> result;
  };
  // One result per entry, in order.
  static std::vector<Result<bool>> run_batch(std::mutex& db_mutex, sqlite3* db,
                                             StatementCache* cache,
                                             const std::vector<Entry*>& batch);

  mutable std::mutex mutex_;
  std::condition_variable done_;
  std::size_t waiting_ = 0;
  std::vector<Entry*> queue_;  // arrival order
  bool leading_ = false;
};

}  // namespace vusk::vuskd::repository::sqlite
