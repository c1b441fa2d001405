#pragma once
// SessionThreads: the threads that run plain TCP and Unix sessions. Each
// thread runs an io_context of its own and nothing else, and each session
// lives on one of them. A request then wakes one known thread twice (its
// bytes arriving, the blocking pool's answer) instead of passing through a
// shared runtime whose scheduler wakes further idle threads for every
// handler it queues, most of which find nothing to do and sleep again.
//
// Sessions are handed out in turn. stop() ends every context's run and
// joins its thread; what was left queued is destroyed with the contexts.

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "socket/runtime_context.hpp"

namespace vusk::vuskd::socket {

class SessionThreads {
 public:
  // `count` threads, at least one.
  explicit SessionThreads(unsigned count);
  ~SessionThreads();
  SessionThreads(const SessionThreads&) = delete;
  SessionThreads& operator=(const SessionThreads&) = delete;

  // The executor of the next session's thread, in turn. Safe from any thread.
  asio::any_io_executor next();
  std::size_t size() const { return lanes_.size(); }

  // Stops every context and joins its thread. Only the first call acts.
  void stop();

  // Destroys the work still pending on every context (see RuntimeContext).
  // Call after stop(), while every runtime whose objects that work may own
  // still exists.
  void abandon_pending();

 private:
  struct Lane {
    RuntimeContext context{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
    std::thread thread;
  };
  std::vector<std::unique_ptr<Lane>> lanes_;
  std::atomic<std::size_t> turn_{0};
  bool stopped_ = false;
};

}  // namespace vusk::vuskd::socket
