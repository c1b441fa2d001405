#pragma once
// BlockingPool: the threads that run work which blocks (storage, signing).
//
// A job goes to the thread that went idle last, not to the one idle
// longest: while requests come one at a time, one thread takes them all,
// its caches and its CPU still warm, and the others sleep on untouched.
// Jobs that find no idle thread queue in arrival order and are taken by
// the next thread that finishes.
//
// stop() lets every thread end after its current job; what is still queued
// is not run and is destroyed with the pool, as handlers of a stopped asio
// pool are.

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace vusk::vuskd::socket {

// One posted job, linked into the pool's queue without an allocation of
// its own.
class BlockingJob {
 public:
  virtual ~BlockingJob() = default;
  virtual void run() = 0;

 private:
  friend class BlockingPool;
  BlockingJob* next_ = nullptr;
};

template <class F>
class BlockingJobOf final : public BlockingJob {
 public:
  explicit BlockingJobOf(F f) : f_(std::move(f)) {}
  void run() override { std::move(f_)(); }

 private:
  F f_;
};

class BlockingExecutor;

class BlockingPool {
 public:
  explicit BlockingPool(std::size_t threads);
  // Stops, joins and destroys the jobs never run.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  BlockingExecutor get_executor();

  void post(std::unique_ptr<BlockingJob> job);
  void stop();
  void join();

  // Threads waiting for a job.
  std::size_t idle() const;

 private:
  struct Worker {
    std::condition_variable wake;
    BlockingJob* handed = nullptr;  // given by post() while idle
  };
  void work(Worker& me);
  // Takes the oldest queued job; the caller holds `mutex_`.
  BlockingJob* pop_locked();

  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<Worker*> idle_;  // the last one idle at the back
  BlockingJob* head_ = nullptr;
  BlockingJob* tail_ = nullptr;
  bool stopped_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace vusk::vuskd::socket
