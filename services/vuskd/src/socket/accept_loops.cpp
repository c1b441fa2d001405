// The accept tasks of the TCP and Unix listeners: each accepted connection
// becomes a session on its own strand; the session outlives the listener.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "vusk/common/fail.hpp"
#include "vusk/common/log.hpp"
#include "vusk/packet/tai.hpp"
#include "socket/dispatch.hpp"
#include "socket/listener_task.hpp"
#include "socket/quib_listener.hpp"
#include "socket/run_blocking.hpp"
#include "udp/udp_datagram.hpp"

namespace vusk::vuskd::socket {
namespace {

const std::shared_ptr<spdlog::logger>& socket_log() {
  static const auto log = vusk::log::get("vuskd::socket");
  return log;
}

// After a failed accept (e.g. out of descriptors) the loop pauses, so it
// does not spin and flood the log.
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(10);
// A run of failed accepts is logged once a second at most; the count of
// the lines left out follows when accepting works again.
constexpr auto kAcceptErrorLogInterval = std::chrono::seconds(1);

class AcceptErrorLog {
 public:
  explicit AcceptErrorLog(const char* error_text) : error_text_(error_text) {}

  void failed(const std::error_code& ec, std::chrono::steady_clock::time_point now);
  void accepted();

 private:
  const char* error_text_;
  std::optional<std::chrono::steady_clock::time_point> last_logged_;
  std::uint64_t left_out_ = 0;
};

std::string fault_text(std::exception_ptr fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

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

  std::optional<std::string> failure() const override { return failure_; }

  Listener& listener() { return listener_; }
  asio::steady_timer& timer() { return timer_; }
  bool cancelled() const { return cancelled_; }
  // Set before the loop starts: who hears of an end the manager did not ask for.
  void report_end_to(std::string id, std::function<void(std::string)> on_end) {
    id_ = std::move(id);
    on_end_ = std::move(on_end);
  }
  // On the strand, when the loop has returned or thrown.
  void finish(std::exception_ptr fault) {
    if (fault) failure_ = fault_text(fault);
    finished_ = true;
    done_.notify();
    if (!cancelled_ && on_end_) on_end_(std::move(id_));
    on_end_ = nullptr;
  }
  asio::strand<asio::any_io_executor>& strand() { return strand_; }

 private:
  asio::strand<asio::any_io_executor> strand_;
  Listener listener_;
  asio::steady_timer timer_{strand_};
  WakeSignal done_;
  bool cancelled_ = false;
  std::atomic<bool> finished_ = false;
  std::optional<std::string> failure_;
  std::string id_;
  std::function<void(std::string)> on_end_;
};

std::string peer_text(const asio::ip::tcp::socket& socket) {
  std::error_code ec;
  const auto peer = socket.remote_endpoint(ec);
  if (ec) return "unknown";
  if (peer.address().is_v6()) return fmt::format("[{}]:{}", peer.address().to_string(), peer.port());
  return fmt::format("{}:{}", peer.address().to_string(), peer.port());
}

// One WebSocket connection: the upgrade, then a session over its frames.
// The first-request time-out runs from here, the handshake included.
asio::awaitable<void> ws_connection(asio::ip::tcp::socket socket, ServeContext context) {
  const auto accepted = std::chrono::steady_clock::now();
  const auto timeout = context.config->first_request_timeout;
  const std::string peer = peer_text(socket);
  // Replies are small writes; without this each waits for the peer's delayed ACK.
  std::error_code ignored;
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  // The handshake owns the socket, so a late one is ended by shutting the
  // descriptor down, which its pending read sees as the end of the stream.
  // `handshaking` is cleared before the descriptor can close, on this strand.
  auto handshaking = std::make_shared<bool>(true);
  asio::steady_timer handshake_timer(co_await asio::this_coro::executor);
  if (timeout.count() > 0) {
    handshake_timer.expires_at(accepted + timeout);
    handshake_timer.async_wait([handshaking, fd = socket.native_handle()](std::error_code ec) {
      if (!ec && *handshaking) ::shutdown(fd, SHUT_RDWR);
    });
  }
  auto stream = co_await ws::WsStream::accept(std::move(socket));
  *handshaking = false;
  handshake_timer.cancel();
  if (!stream) {
    vusk::log::error(*socket_log(), "WebSocket handshake failed ({}): {}", peer,
                     stream.error().message());
    co_return;
  }
  Session session(SessionStream(std::move(*stream)), context.repo, context.config, std::nullopt,
                  context.blocking);
  session.first_request_by(accepted + timeout);
  auto result = co_await session.run();
  if (!result) {
    vusk::log::error(*socket_log(), "WebSocket client error ({}): {}", peer,
                     result.error().message());
  }
}

template <class Socket>
void start_connection(Socket socket, const ServeContext& context, bool websocket) {
  if constexpr (std::is_same_v<Socket, asio::ip::tcp::socket>) {
    if (websocket) {
      asio::co_spawn(asio::make_strand(context.io), ws_connection(std::move(socket), context),
                     asio::detached);
      return;
    }
  }
  const asio::any_io_executor home = socket.get_executor();
  spawn_session(home, SessionStream(std::move(socket)), context.repo, context.config,
                std::nullopt, context.blocking, context.io);
}

// The text of an accept error. A system error's text is looked up
// directly rather than through its category's virtual call: out of
// descriptors, a sanitizer build cannot check such a call and stops.
std::string accept_error_text(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    char buffer[256];
    return ::strerror_r(ec.value(), buffer, sizeof buffer);
  }
  return ec.message();
}

void AcceptErrorLog::failed(const std::error_code& ec, std::chrono::steady_clock::time_point now) {
  if (last_logged_ && now - *last_logged_ < kAcceptErrorLogInterval) {
    ++left_out_;
    return;
  }
  last_logged_ = now;
  vusk::log::error(*socket_log(), fmt::runtime(error_text_), accept_error_text(ec));
}

void AcceptErrorLog::accepted() {
  if (left_out_ > 0) {
    vusk::log::warn(*socket_log(), "{} more accept errors not logged", left_out_);
  }
  left_out_ = 0;
  last_logged_.reset();
}

// Descriptors kept free for the daemon's own work (repository files, the
// log, QUIB): while fewer are left, connections wait in the listen queue
// instead of being accepted and then failing for want of a file.
int descriptor_threshold() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
      limit.rlim_cur > static_cast<rlim_t>(std::numeric_limits<int>::max())) {
    return std::numeric_limits<int>::max();
  }
  const auto total = static_cast<int>(limit.rlim_cur);
  return total - std::clamp(total / 8, 16, 1024);
}

// True when the lowest free descriptor is at or past `threshold`: the
// process holds nearly every descriptor it may.
bool descriptors_low(int probe_fd, int threshold) {
  const int fd = ::fcntl(probe_fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return errno == EMFILE || errno == ENFILE;
  ::close(fd);
  return fd >= threshold;
}

template <class Acceptor, class Socket>
asio::awaitable<void> accept_loop(std::shared_ptr<StrandTask<Acceptor>> task,
                                  ServeContext context, const char* error_text, bool websocket) {
  AcceptErrorLog errors(error_text);
  const int threshold = descriptor_threshold();
  std::optional<std::chrono::steady_clock::time_point> pause_logged;
  while (!task->cancelled()) {
    std::error_code ec;
    if (descriptors_low(task->listener().native_handle(), threshold)) {
      const auto now = std::chrono::steady_clock::now();
      if (!pause_logged || now - *pause_logged >= kAcceptErrorLogInterval) {
        vusk::log::warn(*socket_log(), "Few descriptors left; new connections wait");
        pause_logged = now;
      }
      task->timer().expires_after(kAcceptRetryDelay);
      co_await task->timer().async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    // A plain session is accepted straight onto its thread; a WebSocket's
    // handshake and session stay on the runtime.
    const asio::any_io_executor peer_io =
        websocket || context.sessions == nullptr ? context.io : context.sessions->next();
    Socket peer = co_await task->listener().async_accept(
        peer_io, asio::redirect_error(asio::use_awaitable, ec));
    if (task->cancelled()) break;
    if (ec) {
      errors.failed(ec, std::chrono::steady_clock::now());
      task->timer().expires_after(kAcceptRetryDelay);
      co_await task->timer().async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    errors.accepted();
    start_connection(std::move(peer), context, websocket);
  }
}

const std::shared_ptr<spdlog::logger>& udp_log() {
  static const auto log = vusk::log::get("vuskd::udp");
  return log;
}

constexpr std::size_t kUdpBuffer = 65536;

// Datagrams one after another: parse and authenticate here, dispatch on
// the blocking pool, answer the sender.
asio::awaitable<void> udp_loop(std::shared_ptr<StrandTask<asio::ip::udp::socket>> task,
                               ServeContext context) {
  std::vector<char> buffer(kUdpBuffer);
  while (!task->cancelled()) {
    asio::ip::udp::endpoint sender;
    std::error_code ec;
    const std::size_t n = co_await task->listener().async_receive_from(
        asio::buffer(buffer), sender, asio::redirect_error(asio::use_awaitable, ec));
    if (task->cancelled()) break;
    if (ec) {
      vusk::log::error(*udp_log(), "UDP recv error: {}", ec.message());
      task->timer().expires_after(kAcceptRetryDelay);
      co_await task->timer().async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    udp::Admission admission = udp::admit_datagram(std::string(buffer.data(), n), *context.repo,
                                                   *context.config, packet::Tai::now());
    std::optional<std::string> reply;
    if (auto* refused = std::get_if<std::optional<std::string>>(&admission)) {
      reply = std::move(*refused);
    } else {
      auto& admitted = std::get<udp::Admitted>(admission);
      // What the backend throws comes back here and ends this loop.
      using Answer = std::pair<std::optional<std::string>, std::exception_ptr>;
      auto answer = [&]() -> Answer {
        try {
          auto out = dispatch_sync_command(std::move(admitted.request), admitted.identity,
                                           context.repo, context.config, std::nullopt);
          if (!out) return {};
          if (!out->packet) return {std::move(out->response), nullptr};
          // A datagram is one piece: the stored packet whole.
          auto whole = repository::packet_body_bytes(std::move(*out->packet));
          if (!whole) return {};
          return {std::move(*whole), nullptr};
        } catch (...) {
          return {std::nullopt, std::current_exception()};
        }
      };
      Answer answered = co_await run_blocking(context.blocking, std::move(answer));
      if (answered.second) std::rethrow_exception(answered.second);
      reply = std::move(answered.first);
    }
    if (!reply) continue;
    co_await task->listener().async_send_to(asio::buffer(*reply), sender,
                                            asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      vusk::log::debug(*udp_log(), "UDP send_to {}:{}: {}", sender.address().to_string(),
                       sender.port(), ec.message());
    }
  }
}

// The id and the end report travel with the start, so a loop that dies at
// once still reports.
struct EndReport {
  std::string id;
  std::function<void(std::string)> on_end;
};

Result<std::shared_ptr<ListenerTask>> start_udp(BoundListener listener,
                                                const ServeContext& context, EndReport end) {
  auto strand = asio::make_strand(context.io);
  std::error_code ec;
  asio::ip::udp::socket socket(strand);
  socket.assign(listener.local.address.v6 ? asio::ip::udp::v6() : asio::ip::udp::v4(),
                listener.fd.get(), ec);
  if (ec) return fail("failed to register UDP listener: {}", ec.message());
  listener.fd.release();
  auto task = std::make_shared<StrandTask<asio::ip::udp::socket>>(strand, std::move(socket));
  task->report_end_to(std::move(end.id), std::move(end.on_end));
  asio::co_spawn(strand, udp_loop(task, context),
                 [task](std::exception_ptr fault) { task->finish(fault); });
  return std::shared_ptr<ListenerTask>(task);
}

template <class Acceptor, class Socket, class Protocol>
Result<std::shared_ptr<ListenerTask>> start_acceptor(BoundListener listener, Protocol protocol,
                                                     const ServeContext& context,
                                                     EndReport end, std::string_view kind_name,
                                                     const char* error_text,
                                                     bool websocket = false) {
  auto strand = asio::make_strand(context.io);
  std::error_code ec;
  Acceptor acceptor(strand);
  acceptor.assign(protocol, listener.fd.get(), ec);
  if (ec) return fail("failed to register {} listener: {}", kind_name, ec.message());
  listener.fd.release();
  auto task = std::make_shared<StrandTask<Acceptor>>(strand, std::move(acceptor));
  task->report_end_to(std::move(end.id), std::move(end.on_end));
  asio::co_spawn(strand, accept_loop<Acceptor, Socket>(task, context, error_text, websocket),
                 [task](std::exception_ptr fault) { task->finish(fault); });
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
  EndReport end{std::move(id), std::move(on_end)};
  switch (listener.kind()) {
    case ListenerKind::Tcp: {
      const auto protocol = listener.local.address.v6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4();
      return start_acceptor<asio::ip::tcp::acceptor, asio::ip::tcp::socket>(
          std::move(listener), protocol, context, std::move(end), "TCP",
          "TCP connection error: {}");
    }
    case ListenerKind::Unix:
      return start_acceptor<asio::local::stream_protocol::acceptor,
                            asio::local::stream_protocol::socket>(
          std::move(listener), asio::local::stream_protocol(), context, std::move(end), "Unix",
          "Unix connection error: {}");
    case ListenerKind::Ws: {
      const auto protocol = listener.local.address.v6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4();
      return start_acceptor<asio::ip::tcp::acceptor, asio::ip::tcp::socket>(
          std::move(listener), protocol, context, std::move(end), "WebSocket",
          "WebSocket connection error: {}", true);
    }
    case ListenerKind::Udp: return start_udp(std::move(listener), context, std::move(end));
    case ListenerKind::Quib:
      if (context.runtime == nullptr) return fail("failed to create QUIB endpoint");
      return start_quib_listener(std::move(listener), *context.runtime, context);
  }
  return fail("unknown listener kind");
}

}  // namespace vusk::vuskd::socket
