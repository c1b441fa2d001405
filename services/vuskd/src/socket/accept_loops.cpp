// The accept tasks of the TCP and Unix listeners: each accepted connection
// becomes a session on its own strand; the session outlives the listener.

#include <sys/socket.h>

#include <chrono>

#include <asio/co_spawn.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "vusk/common/fail.hpp"
#include "vusk/common/log.hpp"
#include "vusk/vuskd/socket/listener_task.hpp"

namespace vusk::vuskd::socket {
namespace {

const std::shared_ptr<spdlog::logger>& socket_log() {
  static const auto log = vusk::log::get("vuskd::socket");
  return log;
}

// After a failed accept (e.g. out of descriptors) the loop pauses, so it
// does not spin and flood the log.
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(10);

// Runs `body` on a strand of its own; cancel() closes the listener there.
template <class Listener>
class StrandTask final : public ListenerTask,
                         public std::enable_shared_from_this<StrandTask<Listener>> {
 public:
  StrandTask(asio::strand<asio::any_io_executor> strand, Listener listener)
      : strand_(strand), listener_(std::move(listener)), done_(strand) {}

  void cancel() override {
    asio::post(strand_, [self = this->shared_from_this()] {
      self->cancelled_ = true;
      std::error_code ignored;
      self->listener_.close(ignored);
      self->timer_.cancel();
    });
  }
  asio::awaitable<void> join() override {
    if (!finished_) co_await done_.wait();
  }

  Listener& listener() { return listener_; }
  asio::steady_timer& timer() { return timer_; }
  bool cancelled() const { return cancelled_; }
  void finish() {
    finished_ = true;
    done_.notify();
  }
  asio::strand<asio::any_io_executor>& strand() { return strand_; }

 private:
  asio::strand<asio::any_io_executor> strand_;
  Listener listener_;
  asio::steady_timer timer_{strand_};
  WakeSignal done_;
  bool cancelled_ = false;
  std::atomic<bool> finished_ = false;
};

template <class Acceptor, class Socket>
asio::awaitable<void> accept_loop(std::shared_ptr<StrandTask<Acceptor>> task,
                                  ServeContext context, const char* error_text) {
  while (!task->cancelled()) {
    std::error_code ec;
    Socket peer = co_await task->listener().async_accept(
        context.io, asio::redirect_error(asio::use_awaitable, ec));
    if (task->cancelled()) break;
    if (ec) {
      vusk::log::error(*socket_log(), fmt::runtime(error_text), ec.message());
      task->timer().expires_after(kAcceptRetryDelay);
      co_await task->timer().async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    spawn_session(context.io, SessionStream(std::move(peer)), context.repo, context.config,
                  std::nullopt, context.blocking);
  }
}

template <class Acceptor, class Socket, class Protocol>
Result<std::shared_ptr<ListenerTask>> start_acceptor(BoundListener listener, Protocol protocol,
                                                     const ServeContext& context,
                                                     std::string_view kind_name,
                                                     const char* error_text) {
  auto strand = asio::make_strand(context.io);
  std::error_code ec;
  Acceptor acceptor(strand);
  acceptor.assign(protocol, listener.fd.get(), ec);
  if (ec) return fail("failed to register {} listener: {}", kind_name, ec.message());
  listener.fd.release();
  auto task = std::make_shared<StrandTask<Acceptor>>(strand, std::move(acceptor));
  asio::co_spawn(strand, accept_loop<Acceptor, Socket>(task, context, error_text),
                 [task](std::exception_ptr) { task->finish(); });
  return std::shared_ptr<ListenerTask>(task);
}

}  // namespace

asio::awaitable<void> WakeSignal::wait() {
  std::error_code ec;
  co_await channel_.async_receive(asio::redirect_error(asio::use_awaitable, ec));
}

Result<std::shared_ptr<ListenerTask>> spawn_listener_task(
    BoundListener listener, std::string id, const ServeContext& context,
    std::function<void(std::string)> on_end) {
  (void)id;
  (void)on_end;
  switch (listener.kind()) {
    case ListenerKind::Tcp: {
      const auto protocol = listener.local.address.v6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4();
      return start_acceptor<asio::ip::tcp::acceptor, asio::ip::tcp::socket>(
          std::move(listener), protocol, context, "TCP", "TCP connection error: {}");
    }
    case ListenerKind::Unix:
      return start_acceptor<asio::local::stream_protocol::acceptor,
                            asio::local::stream_protocol::socket>(
          std::move(listener), asio::local::stream_protocol(), context, "Unix",
          "Unix connection error: {}");
    case ListenerKind::Ws:
    case ListenerKind::Quib:
    case ListenerKind::Udp: break;
  }
  return fail("listener kind not served yet");
}

}  // namespace vusk::vuskd::socket
