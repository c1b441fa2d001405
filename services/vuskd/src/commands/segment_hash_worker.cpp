/*
 * Hashes one TrailerHashAhead batch at a time on the blocking pool. offer plans a batch under the
 * mutex and posts it with a ticket. run hashes it outside the lock. settle drops a batch no thread
 * has started, or waits on the condition variable for the one that is running.
 */
#include "commands/segment_hash_worker.hpp"

#include <asio/post.hpp>

namespace vusk::vuskd::commands {

SegmentHashWorker::SegmentHashWorker(socket::BlockingExecutor pool) : pool_(std::move(pool)) {}

// Settling here means a running batch finishes before the bytes it reads can go away.
SegmentHashWorker::~SegmentHashWorker() { settle(); }

void SegmentHashWorker::offer(std::string_view segment) {
  std::uint64_t ticket = 0;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->batch) return;  // the next offer plans what this one had
    state_->batch = state_->ahead.next_batch(segment);
    if (!state_->batch) return;
    state_->bytes = segment;
    // Each post gets a new number, so a post whose batch settle dropped either finds no batch or
    // finds another ticket, and returns.
    ticket = ++state_->ticket;
  }
  asio::post(pool_, [state = state_, ticket] { run(state, ticket); });
}

packet::TrailerHashAhead& SegmentHashWorker::settle() {
  std::unique_lock lock(state_->mutex);
  if (state_->batch && !state_->running) {
    // Not started: its bytes come later.
    state_->ahead.batch_dropped();
    state_->batch.reset();
  }
  state_->done.wait(lock, [this] { return !state_->batch; });
  return state_->ahead;
}

void SegmentHashWorker::run(const std::shared_ptr<State>& state, std::uint64_t ticket) {
  std::unique_lock lock(state->mutex);
  if (!state->batch || state->ticket != ticket) return;  // taken back
  state->running = true;
  const packet::TrailerHashAhead::Batch batch = *state->batch;
  const std::string_view bytes = state->bytes;
  // running set under the lock keeps settle from dropping this batch, and unlocking while hashing
  // lets offer return at once.
  lock.unlock();
  const bool clean = state->ahead.run_batch(bytes, batch);
  lock.lock();
  state->ahead.batch_done(batch, clean);
  state->batch.reset();
  state->running = false;
  state->done.notify_all();
}

}  // namespace vusk::vuskd::commands
