#pragma once
// TestLoops: an io_context of a test's own for a repository's relay and
// event loops, run only when the test asks. Most tests never run it: the
// relay and loops then wait unstarted while the test stores and reads.
// Tests that watch or stream run it on a thread until it is destroyed.

#include <chrono>
#include <memory>

#include "vusk/vuskd/repository/loop_executor.hpp"

namespace vusk::vuskd::testing {

class TestLoops {
 public:
  TestLoops();
  ~TestLoops();
  TestLoops(const TestLoops&) = delete;
  TestLoops& operator=(const TestLoops&) = delete;

  const repository::LoopExecutor& executor() const;
  // Runs the ready work for at most `period`.
  void run_for(std::chrono::milliseconds period);
  // Runs the context on a thread of its own, idle or not, until the
  // destructor stops it and joins the thread.
  void run_in_background();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

}  // namespace vusk::vuskd::testing
