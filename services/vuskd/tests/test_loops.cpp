#include "test_loops.hpp"

#include <asio/io_context.hpp>

#include "vusk/vuskd/repository/loop_executor_asio.hpp"

namespace vusk::vuskd::testing {

struct TestLoops::Context {
  asio::io_context io;
  repository::LoopExecutor executor{io.get_executor()};
};

TestLoops::TestLoops() : context_(std::make_unique<Context>()) {}
TestLoops::~TestLoops() = default;

const repository::LoopExecutor& TestLoops::executor() const { return context_->executor; }

void TestLoops::run_for(std::chrono::milliseconds period) { context_->io.run_for(period); }

}  // namespace vusk::vuskd::testing
