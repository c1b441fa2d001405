#pragma once
// The executor of the pool that runs blocking work (storage, signing): the
// daemon's BlockingPool, or an asio thread pool where a test provides one.
// Work is only ever posted to it, never run inline.

#include <memory>
#include <type_traits>
#include <utility>

#include <asio/execution/blocking.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include "socket/blocking_pool.hpp"

namespace vusk::vuskd::socket {

class BlockingExecutor {
 public:
  explicit BlockingExecutor(BlockingPool& pool) noexcept : pool_(&pool) {}
  // NOLINTNEXTLINE(google-explicit-constructor): any asio pool will do
  BlockingExecutor(const asio::thread_pool::executor_type& asio_pool) noexcept
      : asio_pool_(&asio_pool.context()) {}

  template <class F>
  void execute(F&& f) const {
    if (pool_ != nullptr) {
      pool_->post(std::make_unique<BlockingJobOf<std::decay_t<F>>>(std::forward<F>(f)));
    } else {
      asio::post(*asio_pool_, std::forward<F>(f));
    }
  }

  // Every job is posted: the executor already never blocks its caller.
  BlockingExecutor require(asio::execution::blocking_t::never_t) const noexcept { return *this; }
  static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
    return asio::execution::blocking.never;
  }

  friend bool operator==(const BlockingExecutor& a, const BlockingExecutor& b) noexcept {
    return a.pool_ == b.pool_ && a.asio_pool_ == b.asio_pool_;
  }
  friend bool operator!=(const BlockingExecutor& a, const BlockingExecutor& b) noexcept {
    return !(a == b);
  }

 private:
  BlockingPool* pool_ = nullptr;
  asio::thread_pool* asio_pool_ = nullptr;
};

}  // namespace vusk::vuskd::socket
