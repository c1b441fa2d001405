#pragma once
// TestLoops: an io_context of a test's own for a repository's relay and
// event loops, run only when the test asks. Most tests never run it: the
// relay and loops then wait unstarted while the test stores and reads.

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

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

}  // namespace vusk::vuskd::testing
