/*
 * A fixed set of threads runs posted jobs. post hands a job straight to the most recently idle
 * worker through its handed slot and condition variable. When no worker is idle, the job goes on
 * an intrusive singly linked queue (head_/tail_) that workers drain. All shared state sits under
 * mutex_. stop sets stopped_, empties idle_ and wakes every worker. The destructor then joins the
 * threads and destroys the jobs still queued.
 */
#include "socket/blocking_pool.hpp"

#include "socket/blocking_executor.hpp"

namespace vusk::vuskd::socket {

BlockingPool::BlockingPool(std::size_t threads) {
  // idle_ holds each worker at most once, since a worker adds itself only before waiting and is
  // removed when handed a job or by stop. So reserving the thread count keeps push_back under the
  // lock from reallocating.
  workers_.reserve(threads);
  idle_.reserve(threads);
  // Every Worker exists before any thread starts, and threads capture stable Worker pointers owned
  // by workers_.
  for (std::size_t i = 0; i < threads; ++i) workers_.push_back(std::make_unique<Worker>());
  threads_.reserve(threads);
  for (auto& worker : workers_) threads_.emplace_back([this, w = worker.get()] { work(*w); });
}

BlockingPool::~BlockingPool() {
  stop();
  join();
  // Destroyed outside the lock: a job's destructor may post again.
  while (true) {
    std::unique_ptr<BlockingJob> job;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // pop_locked needs mutex_ held; the job is destroyed after the guard's scope ends.
      job.reset(pop_locked());
    }
    if (!job) break;
  }
}

BlockingExecutor BlockingPool::get_executor() { return BlockingExecutor(*this); }

void BlockingPool::post(std::unique_ptr<BlockingJob> job) {
  std::unique_lock<std::mutex> lock(mutex_);
  // After stop, idle_ is empty and stopped_ is set, so late posts only queue and are destroyed by
  // the destructor unrun.
  if (!stopped_ && !idle_.empty()) {
    // Taking the back gives the worker that went idle most recently.
    Worker* worker = idle_.back();
    idle_.pop_back();
    worker->handed = job.release();
    // Notifying after unlocking lets the woken worker take the mutex without contending with this
    // thread.
    lock.unlock();
    worker->wake.notify_one();
    return;
  }
  BlockingJob* raw = job.release();
  if (tail_ != nullptr) {
    tail_->next_ = raw;
  } else {
    head_ = raw;
  }
  tail_ = raw;
}

void BlockingPool::stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  stopped_ = true;
  idle_.clear();
  for (auto& worker : workers_) worker->wake.notify_one();
}

void BlockingPool::join() {
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
}

std::size_t BlockingPool::idle() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return idle_.size();
}

BlockingJob* BlockingPool::pop_locked() {
  BlockingJob* job = head_;
  if (job != nullptr) {
    head_ = job->next_;
    if (head_ == nullptr) tail_ = nullptr;
    job->next_ = nullptr;
  }
  return job;
}

void BlockingPool::work(Worker& me) {
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    BlockingJob* job = std::exchange(me.handed, nullptr);
    // A stopping pool no longer takes queued jobs, but a handed job still runs.
    if (job == nullptr && !stopped_) job = pop_locked();
    if (job == nullptr) {
      if (stopped_) return;
      idle_.push_back(&me);
      // The predicate covers spurious wakeups; only a handed job or stop ends the wait.
      me.wake.wait(lock, [&] { return me.handed != nullptr || stopped_; });
      // Handed a job as the pool stops: it is run, as asio runs a handler
      // its thread had already taken.
      continue;
    }
    // Jobs run without the lock so other workers and post proceed. The job is destroyed before
    // relocking, so a destructor that posts does not deadlock.
    lock.unlock();
    {
      std::unique_ptr<BlockingJob> owned(job);
      owned->run();
    }
    lock.lock();
  }
}

}  // namespace vusk::vuskd::socket
