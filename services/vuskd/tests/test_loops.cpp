/*
 * Owns one io_context and the LoopExecutor built on it, and runs that context either in bounded
 * steps on the caller's thread or until destruction on a thread of its own.
 */
#include "test_loops.hpp"

#include <optional>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "vusk/vuskd/repository/loop_executor_asio.hpp"

namespace vusk::vuskd::testing {

struct TestLoops::Context {
  asio::io_context io;
  repository::LoopExecutor executor{io.get_executor()};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
};

TestLoops::TestLoops() : context_(std::make_unique<Context>()) {}

// Returns early unless run_in_background started the thread; releasing the guard and stopping the
// context makes run() return, so the join cannot block.
TestLoops::~TestLoops() {
  if (!context_->thread.joinable()) return;
  context_->work.reset();
  context_->io.stop();
  context_->thread.join();
}

const repository::LoopExecutor& TestLoops::executor() const { return context_->executor; }

// Runs on the calling thread, so handlers execute inside the test.
void TestLoops::run_for(std::chrono::milliseconds period) { context_->io.run_for(period); }

void TestLoops::run_in_background() {
  context_->work.emplace(asio::make_work_guard(context_->io));
  // The lambda uses this, which is safe because the destructor joins before context_ goes.
  context_->thread = std::thread([this] { context_->io.run(); });
}

}  // namespace vusk::vuskd::testing
