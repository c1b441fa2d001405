#pragma once
// The executor of the pool that runs blocking work (storage, signing).

#include <asio/thread_pool.hpp>

namespace vusk::vuskd::socket {

using BlockingExecutor = asio::thread_pool::executor_type;

}  // namespace vusk::vuskd::socket
