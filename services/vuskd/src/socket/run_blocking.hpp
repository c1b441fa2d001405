#pragma once
// run_blocking: runs `work` on the blocking pool and resumes the calling
// coroutine on its own executor with the result. Not cancellable: once
// posted, the work runs to its end.

#include <type_traits>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "socket/blocking_executor.hpp"

namespace vusk::vuskd::socket {

// A plain function, not a coroutine: the work moves straight into the
// posted handler. Pass a named lambda moved in, never a lambda written in
// the co_await expression: g++ 12 mishandles such temporaries.
template <class Work>
asio::awaitable<std::invoke_result_t<Work&>> run_blocking(BlockingExecutor pool, Work&& work) {
  using R = std::invoke_result_t<Work&>;
  auto initiate = [pool](auto handler, Work work) {
    asio::post(pool, [work = std::move(work), handler = std::move(handler)]() mutable {
      R result = work();
      auto home = asio::get_associated_executor(handler);
      asio::dispatch(home, [handler = std::move(handler), result = std::move(result)]() mutable {
        std::move(handler)(std::move(result));
      });
    });
  };
  return asio::async_initiate<decltype(asio::use_awaitable), void(R)>(
      std::move(initiate), asio::use_awaitable, std::move(work));
}

}  // namespace vusk::vuskd::socket
