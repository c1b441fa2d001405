/*
 * Starts one thread per lane, each running its own io_context until stop() releases the lane's
 * work guard and stops it; next() hands out lane executors in turn (with three lanes, turns 0, 1,
 * 2, 3 go to lanes 0, 1, 2, 0), and the destructor calls stop() so no thread outlives its lane.
 */
#include "socket/session_threads.hpp"

#include <algorithm>

namespace vusk::vuskd::socket {

SessionThreads::SessionThreads(unsigned count) {
  count = std::max(1u, count);
  lanes_.reserve(count);
  for (unsigned i = 0; i < count; ++i) lanes_.push_back(std::make_unique<Lane>());
  for (auto& lane : lanes_) {
    asio::io_context& context = lane->context;
    // The captured reference stays valid because each Lane sits behind its own unique_ptr and its
    // thread is joined in stop() before the Lane is destroyed.
    lane->thread = std::thread([&context] { context.run(); });
  }
}

SessionThreads::~SessionThreads() { stop(); }

asio::any_io_executor SessionThreads::next() {
  const std::size_t at = turn_.fetch_add(1, std::memory_order_relaxed) % lanes_.size();
  return lanes_[at]->context.get_executor();
}

void SessionThreads::stop() {
  if (stopped_) return;
  stopped_ = true;
  for (auto& lane : lanes_) {
    lane->work.reset();
    lane->context.stop();
  }
  for (auto& lane : lanes_) {
    if (lane->thread.joinable()) lane->thread.join();
  }
}

void SessionThreads::abandon_pending() {
  for (auto& lane : lanes_) lane->context.abandon_pending();
}

}  // namespace vusk::vuskd::socket
