#include "sqlite_group_commit.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

namespace vusk::vuskd::repository::sqlite {

Result<bool> GroupCommit::run(std::mutex& db_mutex, sqlite3* db, StatementCache* cache,
                              Work work) {
  Entry me{&work, std::nullopt};
  std::unique_lock<std::mutex> lock(mutex_);
  queue_.push_back(&me);
  ++waiting_;
  while (!me.result) {
    if (leading_) {
      done_.wait(lock);
      continue;
    }
    leading_ = true;
    const auto end = queue_.begin() + static_cast<std::ptrdiff_t>(std::min(queue_.size(), kMaxBatch));
    std::vector<Entry*> batch(queue_.begin(), end);
    queue_.erase(queue_.begin(), end);
    lock.unlock();
    std::vector<Result<bool>> results = run_batch(db_mutex, db, cache, batch);
    lock.lock();
    // Results are handed over under `mutex_`, where their owners look.
    for (std::size_t i = 0; i < batch.size(); ++i) batch[i]->result = std::move(results[i]);
    waiting_ -= batch.size();
    leading_ = false;
    done_.notify_all();
  }
  return std::move(*me.result);
}

std::size_t GroupCommit::waiting() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return waiting_;
}

std::vector<Result<bool>> GroupCommit::run_batch(std::mutex& db_mutex, sqlite3* db,
                                                 StatementCache* cache,
                                                 const std::vector<Entry*>& batch) {
  std::vector<Result<bool>> results;
  results.reserve(batch.size());
  Result<void> ended;
  {
    std::lock_guard<std::mutex> guard(db_mutex);
    ended = exec(db, "BEGIN IMMEDIATE");
    if (ended) {
      for (Entry* entry : batch) {
        auto opened = exec(db, "SAVEPOINT store");
        if (!opened) {
          results.push_back(Unexpected(std::move(opened).error()));
          continue;
        }
        Result<bool> done = (*entry->work)(db, cache);
        // Taken back alone: the stores before it keep their effects.
        if (!done) (void)exec(db, "ROLLBACK TO store");
        auto released = exec(db, "RELEASE store");
        if (done && !released) done = Unexpected(std::move(released).error());
        results.push_back(std::move(done));
      }
      ended = exec(db, "COMMIT");
      if (!ended) (void)exec(db, "ROLLBACK");
    }
  }
  // Not committed, not acknowledged: every store of the batch fails.
  if (!ended) {
    for (Result<bool>& r : results) r = Unexpected(ended.error());
    results.resize(batch.size(), Unexpected(ended.error()));
  }
  return results;
}

}  // namespace vusk::vuskd::repository::sqlite
