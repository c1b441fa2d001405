#include "commands/segment_hash_worker.hpp"

#include <system_error>

namespace vusk::vuskd::commands {

SegmentHashWorker::SegmentHashWorker() {
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    // No thread: offers are ignored and conversion hashes everything.
  }
}

SegmentHashWorker::~SegmentHashWorker() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void SegmentHashWorker::offer(std::string_view segment) {
  {
    std::lock_guard lock(mutex_);
    if (!thread_.joinable() || job_) return;  // the next offer plans what this one had
    job_ = ahead_.next_batch(segment);
    if (!job_) return;
    job_bytes_ = segment;
  }
  changed_.notify_all();
}

packet::TrailerHashAhead& SegmentHashWorker::settle() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return !job_; });
  return ahead_;
}

void SegmentHashWorker::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || job_; });
    // A queued batch is finished even when stopping: settle() may wait
    // for it.
    if (!job_) return;
    const packet::TrailerHashAhead::Batch batch = *job_;
    const std::string_view bytes = job_bytes_;
    lock.unlock();
    const bool clean = ahead_.run_batch(bytes, batch);
    lock.lock();
    ahead_.batch_done(batch, clean);
    job_.reset();
    changed_.notify_all();
  }
}

}  // namespace vusk::vuskd::commands
