/*
 * Runs the FUSE request loop as an asio coroutine on the device descriptor. Each turn waits for
 * the descriptor to become readable, reads one request, parses it and passes it to dispatch(). The
 * loop ends on a stop request, an unmount, DESTROY or an error. A StopFlag waker posts a cancel
 * onto the loop's executor, so a stop requested from another thread interrupts the wait, and the
 * flag itself is checked at the top of every turn. spawn_session_loop runs the loop on the
 * caller's io_context and reports through a callback; run_session_loop does the same on a
 * one-thread context of its own and returns the result.
 */
#include "vusk/fuse/session.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <new>
#include <optional>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "vusk/common/log.hpp"
#include "vusk/common/os_error.hpp"
#include "vusk/fuse/ops.hpp"
#include "vusk/fuse/reply.hpp"

namespace vusk::fuse {
namespace {

spdlog::logger& logger() {
  static const auto log = vusk::log::get("vusk_fuse::embedded");
  return *log;
}

Unexpected<SessionError> os_failure(int code) {
  return Unexpected(SessionError{code, os_error_text(code)});
}

Unexpected<SessionError> unmounted() { return Unexpected(SessionError{ENOTCONN, "unmounted"}); }

asio::awaitable<Result<void, SessionError>> session_loop(UniqueFd device, FsTree& tree,
                                                         std::shared_ptr<StopFlag> stop) {
  const int fd = device.get();
  const int flags = ::fcntl(fd, F_GETFL);
  // Non-blocking mode lets a read after spurious readiness return EAGAIN instead of stalling the
  // event loop.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) co_return os_failure(errno);

  auto executor = co_await asio::this_coro::executor;
  auto desc = std::make_shared<asio::posix::stream_descriptor>(executor);
  asio::error_code ec;
  desc->assign(fd, ec);
  if (ec) co_return Unexpected(SessionError{ec.value(), ec.message()});
  // Ownership moves from UniqueFd to the asio descriptor, so the fd is closed only once.
  device.release();  // the descriptor object closes it from here on

  // A stop asked from anywhere cancels the wait on the device, on the
  // loop's own thread.
  std::weak_ptr<asio::posix::stream_descriptor> weak = desc;
  // The waker holds only a weak reference, so a stop requested after the loop has ended does
  // nothing.
  stop->set_waker([executor, weak] {
    asio::post(executor, [weak] {
      if (auto d = weak.lock()) {
        asio::error_code ignored;
        d->cancel(ignored);
      }
    });
  });
  // On every exit from the coroutine, the waker is cleared first and then the descriptor is
  // closed.
  struct Cleanup {
    StopFlag& stop;
    asio::posix::stream_descriptor& desc;
    ~Cleanup() {
      stop.set_waker({});
      asio::error_code ignored;
      desc.close(ignored);
    }
  } cleanup{*stop, *desc};

  std::vector<char> buffer(abi::kReceiveBufferSize);
  for (;;) {
    if (stop->stop_requested()) co_return Result<void, SessionError>{};
    co_await desc->async_wait(asio::posix::descriptor_base::wait_read,
                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) continue;  // woken to look at the flag
    if (ec) co_return Unexpected(SessionError{ec.value(), ec.message()});

    // Each read of a FUSE device returns one request.
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      // ENODEV from the device means the file system has been unmounted.
      if (errno == ENODEV) co_return unmounted();
      co_return os_failure(errno);
    }
    // A closed device end (a socket pair in tests) is the same as unmounted.
    if (n == 0) co_return unmounted();
    auto request = parse_request({buffer.data(), static_cast<std::size_t>(n)});
    // A request that cannot be parsed is skipped without a reply.
    if (!request) continue;

    // A memory failure fails that request, never the session: the mount
    // would go away with every file not yet committed.
    std::optional<Handled> outcome;
    try {
      outcome = dispatch(*request, fd, tree);
    } catch (const std::bad_alloc&) {
      log::warn(logger(), "out of memory in op {}", request->header.opcode);
    }
    if (!outcome) {
      // FORGET and BATCH_FORGET expect no reply, so none is sent even when handling them failed.
      if (request->header.opcode != static_cast<std::uint32_t>(abi::Opcode::Forget) &&
          request->header.opcode != static_cast<std::uint32_t>(abi::Opcode::BatchForget)) {
        (void)reply_error(fd, request->header.unique, ENOMEM);
      }
      continue;
    }
    Handled& handled = *outcome;
    if (handled.what == Disposition::Destroy) co_return Result<void, SessionError>{};
    // A failed reply write is only logged, and the loop goes on.
    if (handled.what == Disposition::Replied && !handled.write) {
      log::warn(logger(), "reply error for op {}: {}", request->header.opcode,
                handled.write.error().message());
    }
  }
}

}  // namespace

void spawn_session_loop(asio::io_context& io, UniqueFd device, FsTree& tree,
                        std::shared_ptr<StopFlag> stop, SessionDone done) {
  asio::co_spawn(io, session_loop(std::move(device), tree, std::move(stop)),
                 [done = std::move(done)](std::exception_ptr e, Result<void, SessionError> r) {
                   // An exception that escapes the coroutine is turned into an error result with
                   // code 0, so done always receives a Result.
                   if (e) r = Unexpected(SessionError{0, "request loop failed"});
                   done(std::move(r));
                 });
}

Result<void, SessionError> run_session_loop(UniqueFd device, FsTree& tree,
                                            std::shared_ptr<StopFlag> stop) {
  asio::io_context io(1);
  std::optional<Result<void, SessionError>> ended;
  spawn_session_loop(io, std::move(device), tree, std::move(stop),
                     [&ended](Result<void, SessionError> r) { ended = std::move(r); });
  io.run();
  // ended stays empty only if run() returns without the completion handler having run.
  if (!ended) return Unexpected(SessionError{0, "request loop failed"});
  return std::move(*ended);
}

}  // namespace vusk::fuse
