#include "sqlite_group_commit.hpp"

#include <utility>

namespace vusk::vuskd::repository::sqlite {
namespace {

// Run on every batch and store: kept prepared in the writer's cache.
constexpr const char* kBeginSql = "BEGIN IMMEDIATE";
constexpr const char* kCommitSql = "COMMIT";
constexpr const char* kSavepointSql = "SAVEPOINT store";
constexpr const char* kReleaseSql = "RELEASE store";

}  // namespace

Result<bool> GroupCommit::run(std::mutex& db_mutex, sqlite3* db, StatementCache* cache,
                              Work work) {
  const auto me = std::make_shared<Entry>();
  me->work = &work;
  std::unique_lock<std::mutex> lock(mutex_);
  queue_.push_back(me);
  ++waiting_;
  if (leading_) {
    me->wake.wait(lock, [&] { return me->result.has_value() || me->lead; });
    if (me->result) return std::move(*me->result);
    // Handed the lead: this store is first in the queue.
  }
  leading_ = true;
  std::vector<std::shared_ptr<Entry>> batch;
  take_queued(batch);
  lock.unlock();
  std::vector<Result<bool>> results = run_batch(db_mutex, db, cache, batch);
  lock.lock();
  for (std::size_t i = 0; i < batch.size(); ++i) batch[i]->result = std::move(results[i]);
  waiting_ -= batch.size();
  if (queue_.empty()) {
    leading_ = false;
  } else {
    queue_.front()->lead = true;
    batch.push_back(queue_.front());
  }
  lock.unlock();
  // Woken once `mutex_` is free, so none wakes only to wait for it; the
  // entries stay alive through `batch` even if their owners have returned.
  for (const auto& entry : batch) {
    if (entry != me) entry->wake.notify_one();
  }
  return std::move(*me->result);
}

std::size_t GroupCommit::waiting() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return waiting_;
}

void GroupCommit::take_queued(std::vector<std::shared_ptr<Entry>>& batch) {
  while (!queue_.empty() && batch.size() < kMaxBatch) {
    batch.push_back(queue_.front());
    queue_.pop_front();
  }
}

std::vector<Result<bool>> GroupCommit::run_batch(std::mutex& db_mutex, sqlite3* db,
                                                 StatementCache* cache,
                                                 std::vector<std::shared_ptr<Entry>>& batch) {
  std::vector<Result<bool>> results;
  results.reserve(batch.size());
  Result<void> ended;
  {
    std::lock_guard<std::mutex> guard(db_mutex);
    // The first store of a transaction runs without a savepoint, so its
    // pages need no copy in a savepoint journal: should it fail, rolling
    // back the transaction takes back only its own effects, and the next
    // store opens a new one.
    bool open = false;
    while (true) {
      for (std::size_t i = results.size(); i < batch.size(); ++i) {
        Entry* entry = batch[i].get();
        if (!open) {
          ended = exec_cached(db, cache, kBeginSql);
          if (!ended) break;
          open = true;
          Result<bool> done = (*entry->work)(db, cache);
          if (!done) {
            (void)exec(db, "ROLLBACK");
            open = false;
          }
          results.push_back(std::move(done));
          continue;
        }
        auto opened = exec_cached(db, cache, kSavepointSql);
        if (!opened) {
          results.push_back(Unexpected(std::move(opened).error()));
          continue;
        }
        Result<bool> done = (*entry->work)(db, cache);
        // Taken back alone: the stores before it keep their effects.
        if (!done) (void)exec(db, "ROLLBACK TO store");
        auto released = exec_cached(db, cache, kReleaseSql);
        if (done && !released) done = Unexpected(std::move(released).error());
        results.push_back(std::move(done));
      }
      if (!ended) break;
      // Stores that queued while these ran join before the commit.
      std::lock_guard<std::mutex> lock(mutex_);
      take_queued(batch);
      if (results.size() == batch.size()) break;
    }
    if (ended && open) {
      ended = exec_cached(db, cache, kCommitSql);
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
