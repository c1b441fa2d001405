/*
 * Tests how BlockingPool schedules jobs posted to its executor with asio::post. The pool keeps its
 * own threads, idle() reports how many are waiting, and stop() followed by join() shuts it down.
 * The tests check four behaviours. A lone job goes to the thread that became idle last. Jobs
 * beyond the thread count queue until a thread frees. One thread keeps arrival order. A stopped
 * pool destroys queued jobs without running them. BlockingExecutor can also wrap an
 * asio::thread_pool executor.
 */
#include "socket/blocking_pool.hpp"

#include <atomic>
#include <chrono>
#include <algorithm>
#include <future>
#include <mutex>
#include <memory>
#include <thread>
#include <vector>

#include <asio/post.hpp>
#include <gtest/gtest.h>

#include "socket/blocking_executor.hpp"

namespace vusk::vuskd::socket {
namespace {

// Until the pool has `n` idle threads: each records itself idle under the
// pool's lock as it starts to wait.
void wait_idle(const BlockingPool& pool, std::size_t n) {
  while (pool.idle() != n) std::this_thread::yield();
}

// Posts one job and blocks until it runs, returning the id of the thread that ran it. Capturing
// ran by reference holds because get() waits for set_value.
std::thread::id run_one(BlockingExecutor ex) {
  std::promise<std::thread::id> ran;
  auto got = ran.get_future();
  asio::post(ex, [&ran] { ran.set_value(std::this_thread::get_id()); });
  return got.get();
}

// Waiting for all eight threads to be idle before each job means the thread that just finished is
// the last to go idle, so every job should land on that same thread.
TEST(BlockingPool, JobsOneAtATimeAllGoToTheThreadIdleLast) {
  BlockingPool pool(8);
  wait_idle(pool, 8);
  const std::thread::id first = run_one(pool.get_executor());
  for (int i = 0; i < 20; ++i) {
    wait_idle(pool, 8);
    EXPECT_EQ(run_one(pool.get_executor()), first) << "job " << i;
  }
}

// Two jobs block on released and occupy both threads, so all 50 jobs queue before any runs. The
// mutex guards order because both threads append to it. Sorting checks that each job ran exactly
// once, not the order in which they ran.
TEST(BlockingPool, JobsBeyondTheThreadsWaitAndAllRun) {
  BlockingPool pool(2);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto ex = pool.get_executor();
  for (int i = 0; i < 2; ++i) asio::post(ex, [released] { released.wait(); });
  std::mutex mutex;
  std::vector<int> order;
  std::promise<void> last;
  for (int i = 0; i < 50; ++i) {
    asio::post(ex, [&, i] {
      std::lock_guard<std::mutex> lock(mutex);
      order.push_back(i);
      if (order.size() == 50) last.set_value();
    });
  }
  release.set_value();
  last.get_future().wait();
  std::vector<int> sorted = order;
  std::sort(sorted.begin(), sorted.end());
  for (int i = 0; i < 50; ++i) ASSERT_EQ(sorted[i], i);
}

// With a single thread, order needs no lock, and the blocking first job keeps all 50 queued until
// release.
TEST(BlockingPool, OneThreadRunsItsQueueInArrivalOrder) {
  BlockingPool pool(1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto ex = pool.get_executor();
  asio::post(ex, [released] { released.wait(); });
  std::vector<int> order;
  std::promise<void> last;
  for (int i = 0; i < 50; ++i) {
    asio::post(ex, [&, i] {
      order.push_back(i);
      if (order.size() == 50) last.set_value();
    });
  }
  release.set_value();
  last.get_future().wait();
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
}

// started ensures the first job holds the only thread before the second is posted, so the second
// stays queued. A use_count of 2 shows the queue holds the captured copy. Stopping before release
// means the thread finds the pool stopped. A count of 1 after the scope ends shows the queued job
// was destroyed without running.
TEST(BlockingPool, AStoppedPoolRunsNothingQueuedAndDestroysIt) {
  auto held = std::make_shared<int>(0);
  std::atomic<bool> ran{false};
  {
    BlockingPool pool(1);
    std::promise<void> started, release;
    auto ex = pool.get_executor();
    asio::post(ex, [&] {
      started.set_value();
      release.get_future().wait();
    });
    started.get_future().wait();
    asio::post(ex, [held, &ran] { ran = true; });
    EXPECT_EQ(held.use_count(), 2);
    pool.stop();
    release.set_value();
    pool.join();
    EXPECT_FALSE(ran);
  }
  EXPECT_EQ(held.use_count(), 1);
}

TEST(BlockingPool, ExecutorOfAnAsioPoolStillPostsThere) {
  asio::thread_pool asio_pool(1);
  BlockingExecutor ex(asio_pool.get_executor());
  // A different thread id shows the job ran on the asio pool, not inline in the caller.
  EXPECT_NE(run_one(ex), std::this_thread::get_id());
  asio_pool.join();
}

}  // namespace
}  // namespace vusk::vuskd::socket
