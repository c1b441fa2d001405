/*
 * Checks SessionThreads, which hands out executors by next() in round-robin order over its
 * threads. Zero threads is rounded up to one, and stop() ends the threads and drops handlers
 * posted after it.
 */
#include "socket/session_threads.hpp"

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>
#include <vector>

#include <asio/post.hpp>

namespace vusk::vuskd::socket {
namespace {

// Runs a task on the executor and blocks until the task reports which thread ran it.
std::thread::id thread_of(const asio::any_io_executor& executor) {
  std::promise<std::thread::id> ran;
  asio::post(executor, [&ran] { ran.set_value(std::this_thread::get_id()); });
  return ran.get_future().get();
}

TEST(SessionThreads, HandsOutEachThreadInTurnAndKeepsAnExecutorOnOneThread) {
  SessionThreads threads(3);
  ASSERT_EQ(threads.size(), 3u);
  std::vector<asio::any_io_executor> executors;
  // Six calls over three threads, so turns i and i+3 must land on the same thread.
  for (int i = 0; i < 6; ++i) executors.push_back(threads.next());
  std::set<std::thread::id> seen;
  for (int i = 0; i < 3; ++i) {
    const std::thread::id first = thread_of(executors[i]);
    EXPECT_NE(first, std::this_thread::get_id());
    // The same turn of the next round is the same thread, every time.
    EXPECT_EQ(thread_of(executors[i + 3]), first);
    EXPECT_EQ(thread_of(executors[i]), first);
    seen.insert(first);
  }
  EXPECT_EQ(seen.size(), 3u);
}

TEST(SessionThreads, ZeroMeansOneThread) {
  SessionThreads threads(0);
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_NE(thread_of(threads.next()), std::this_thread::get_id());
}

TEST(SessionThreads, StopEndsTheThreadsAndDropsWhatIsStillQueued) {
  // Once moved, alive is owned only by the posted handler, so watch expiring shows when that
  // handler is destroyed.
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch = alive;
  {
    SessionThreads threads(2);
    const asio::any_io_executor executor = threads.next();
    EXPECT_NE(thread_of(executor), std::this_thread::get_id());
    threads.stop();
    // Queued after the stop: never run, destroyed with the threads' runtimes.
    bool ran = false;
    asio::post(executor, [held = std::move(alive), &ran] { ran = true; });
    threads.stop();  // again: nothing more to do
    EXPECT_FALSE(ran);
    // Still unexpired here: the dropped handler is kept until the threads' runtimes go away at the
    // end of the scope.
    EXPECT_FALSE(watch.expired());
  }
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace vusk::vuskd::socket
