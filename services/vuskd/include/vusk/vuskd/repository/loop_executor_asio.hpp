#pragma once
// The definition of LoopExecutor (loop_executor.hpp): an Asio executor.
// It converts from any Asio executor, so a caller that holds one passes it
// as it is.

#include <concepts>
#include <type_traits>
#include <utility>

#include <asio/any_io_executor.hpp>

#include "vusk/vuskd/repository/loop_executor.hpp"

namespace vusk::vuskd::repository {

class LoopExecutor {
 public:
  template <class Executor>
    requires(!std::same_as<std::remove_cvref_t<Executor>, LoopExecutor> &&
             std::constructible_from<asio::any_io_executor, Executor>)
  LoopExecutor(Executor executor) : executor_(std::move(executor)) {}

  const asio::any_io_executor& get() const { return executor_; }

 private:
  asio::any_io_executor executor_;
};

}  // namespace vusk::vuskd::repository
