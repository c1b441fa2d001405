#pragma once
// run_blocking: runs `work` on the blocking pool and resumes the calling
// coroutine on its own executor with the result. Not cancellable: once
// posted, the work runs to its end.
//
// run_blocking_replying also lets the pool thread send the reply itself:
// waking the coroutine's thread only to write a few bytes costs more than
// the write.

#include <system_error>
#include <type_traits>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/bind_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "socket/blocking_executor.hpp"

namespace vusk::vuskd::socket {

// As run_blocking, then, still on the pool thread, `reply(result)`. When
// it returns true (it sent the whole reply and nothing is left to do until
// the peer speaks again), `wait(handler)` is called instead of resuming the
// coroutine at once: the coroutine resumes, with the result, when that
// handler is called. `reply` and `wait` run while the coroutine is
// suspended, so they may use what it owns.
template <class Work, class Reply, class Wait>
asio::awaitable<std::invoke_result_t<Work&>> run_blocking_replying(BlockingExecutor pool,
                                                                   Work&& work, Reply reply,
                                                                   Wait wait) {
  using R = std::invoke_result_t<Work&>;
  auto initiate = [pool](auto handler, Work work, Reply reply, Wait wait) {
    asio::post(pool, [work = std::move(work), reply = std::move(reply), wait = std::move(wait),
                      handler = std::move(handler)]() mutable {
      R result = work();
      const bool replied = reply(result);
      auto home = asio::get_associated_executor(handler);
      auto resume = [handler = std::move(handler), result = std::move(result)]() mutable {
        std::move(handler)(std::move(result));
      };
      if (replied) {
        wait(asio::bind_executor(home, [resume = std::move(resume)](std::error_code) mutable {
          resume();
        }));
      } else {
        asio::dispatch(home, std::move(resume));
      }
    });
  };
  return asio::async_initiate<decltype(asio::use_awaitable), void(R)>(
      std::move(initiate), asio::use_awaitable, std::move(work), std::move(reply),
      std::move(wait));
}

// A plain function, not a coroutine: the work moves straight into the
// posted handler. Pass a named lambda moved in, never a lambda written in
// the co_await expression: g++ 12 mishandles such temporaries.
template <class Work>
asio::awaitable<std::invoke_result_t<Work&>> run_blocking(BlockingExecutor pool, Work&& work) {
  using R = std::invoke_result_t<Work&>;
  // Nothing is replied from the pool, so the coroutine always resumes at once.
  auto no_reply = [](R&) { return false; };
  auto no_wait = [](auto) {};
  return run_blocking_replying(pool, std::forward<Work>(work), std::move(no_reply),
                               std::move(no_wait));
}

}  // namespace vusk::vuskd::socket
