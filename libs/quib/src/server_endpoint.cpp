/*
 * Runs a ServerRouter on one asio UDP socket, keeping every router call on a single strand. The
 * socket is awaited for readability, batches of datagrams are routed, and each touched connection
 * is serviced and its timer re-armed to its expiry. Handlers capture shared_from_this so Impl
 * outlives the ServerEndpoint while work is queued, and they check stopped before touching the
 * router. bind and adopt both make the socket non-blocking, tune it and call start with its local
 * address, and stop closes the socket and clears the router on the strand.
 */
#include "vusk/quib/server_endpoint.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <atomic>
#include <future>

#include <asio.hpp>

#include "udp_io.hpp"
#include "vusk/common/fail.hpp"

namespace vusk::quib {

namespace {

// Nanoseconds on the steady clock. schedule turns expiry times back into steady_clock time points,
// so both sides must use the same clock.
Timestamp now_ns() {
  return static_cast<Timestamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::steady_clock::now().time_since_epoch())
                                    .count());
}

// The router's datagrams, in GSO runs on the endpoint's socket.
class SocketOut final : public DatagramOut {
 public:
  explicit SocketOut(int fd) : fd_(fd) {}
  // The router fills room(), commits each datagram to an address, and calls flush once per
  // destination.
  std::span<std::uint8_t> room() override { return sender_.room(); }
  void commit(std::size_t n, const Address& to) override { sender_.commit(n, fd_, to); }
  void flush(const Address& to) override { sender_.flush(fd_, to); }

 private:
  int fd_;
  detail::Sender sender_;
};

}  // namespace

struct ServerEndpoint::Impl : std::enable_shared_from_this<Impl> {
  // Adds a per-connection timer bound to the endpoint's strand, so its handler runs in series with
  // the router's other work.
  struct Entry : ServerRouter::Entry {
    explicit Entry(asio::strand<asio::io_context::executor_type>& strand) : timer(strand) {}
    asio::steady_timer timer;
  };

  Impl(asio::io_context& io, ServerOptions opts, ServerApp& a)
      : strand(asio::make_strand(io)), socket(strand), options(std::move(opts)), app(a),
        io_context(io) {}

  asio::strand<asio::io_context::executor_type> strand;
  asio::ip::udp::socket socket;
  ServerOptions options;
  ServerApp& app;
  std::unique_ptr<SocketOut> out;
  std::unique_ptr<ServerRouter> router;
  detail::Receiver receiver;
  std::atomic<bool> stopped{false};
  asio::io_context& io_context;

  int fd() { return socket.native_handle(); }

  // Once the socket is open and its address known.
  void start(const Address& local, std::shared_ptr<const VuskServerConfig> config,
             std::shared_ptr<const VuskHandshakeTokenKey> token_key,
             std::shared_ptr<const VuskHmacKey> reset_key) {
    out = std::make_unique<SocketOut>(fd());
    // The entry factory captures this; the router that calls it is owned by Impl, so Impl is alive
    // whenever it runs.
    router = std::make_unique<ServerRouter>(
        std::move(config), std::move(token_key), std::move(reset_key), options, local, app, *out,
        now_ns, [this] { return std::make_shared<Entry>(strand); });
    // Receiving starts on the strand, after the router and output exist.
    asio::post(strand, [self = shared_from_this()] { self->start_receive(); });
  }

  void start_receive() {
    socket.async_wait(asio::ip::udp::socket::wait_read,
                      asio::bind_executor(strand, [self = shared_from_this()](std::error_code ec) {
                        // A cancelled or failed wait, or a stopped endpoint, ends the receive loop
                        // without re-arming it.
                        if (!ec && !self->stopped) self->on_readable();
                      }));
  }

  void on_readable() {
    std::vector<std::shared_ptr<ServerRouter::Entry>> touched;
    // Reads at most 8 batches per wakeup before servicing. Anything still queued leaves the socket
    // readable for the wait re-armed at the end.
    for (int round = 0; round < 8; ++round) {
      int error = 0;
      auto batch = receiver.receive(fd(), error);
      if (batch.empty()) break;
      const Timestamp now = now_ns();
      // Consecutive datagrams for one connection are recorded once. The sort and unique below drop
      // the remaining duplicates, so each connection is serviced once, in pointer order rather
      // than arrival order.
      for (const auto& d : batch)
        if (auto e = router->receive(d.data, d.from, now);
            e && (touched.empty() || touched.back() != e))
          touched.push_back(std::move(e));
    }
    std::sort(touched.begin(), touched.end());
    touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
    for (auto& e : touched) service(e);
    start_receive();
  }

  // After any input: events to the application, datagrams out, timer set.
  void service(const std::shared_ptr<ServerRouter::Entry>& e) {
    router->service(e);
    schedule(e);
  }

  // Cancels the timer when the entry is gone or its expiry is UINT64_MAX; otherwise re-arms it for
  // the connection's expiry.
  void schedule(const std::shared_ptr<ServerRouter::Entry>& base) {
    auto* e = static_cast<Entry*>(base.get());
    if (e->gone) {
      e->timer.cancel();
      return;
    }
    const Timestamp at = e->conn->expiry();
    if (at == UINT64_MAX) {
      e->timer.cancel();
      return;
    }
    e->timer.expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(at)));
    // The entry is held only weakly, so a removed connection can be freed while its wait is
    // pending. When the wait fires, the handler runs the expiry and schedules the next deadline.
    e->timer.async_wait(asio::bind_executor(
        strand,
        [self = shared_from_this(), weak = std::weak_ptr<ServerRouter::Entry>(base)](
            std::error_code ec) {
          auto entry = weak.lock();
          if (ec || !entry || entry->gone || self->stopped) return;
          self->router->expire(entry, now_ns());
          self->schedule(entry);
        }));
  }
};

Result<std::unique_ptr<ServerEndpoint>> ServerEndpoint::bind(
    asio::io_context& io, const std::string& host, std::uint16_t port,
    std::shared_ptr<const VuskServerConfig> config,
    std::shared_ptr<const VuskHandshakeTokenKey> token_key,
    std::shared_ptr<const VuskHmacKey> reset_key, ServerOptions options, ServerApp& app) {
  // Impl is shared so that queued handlers can keep it alive after the returned endpoint is
  // destroyed.
  auto impl = std::make_shared<Impl>(io, std::move(options), app);
  std::error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  if (ec) return fail("invalid address {}: {}", host, ec.message());
  const asio::ip::udp::endpoint at(address, port);
  impl->socket.open(at.protocol(), ec);
  if (!ec) impl->socket.bind(at, ec);
  if (!ec) impl->socket.non_blocking(true, ec);
  if (!ec) detail::tune_socket(impl->socket.native_handle());
  if (ec) return fail("cannot bind UDP {}:{}: {}", host, port, ec.message());
  // The bound address is read back, so a requested port of 0 becomes the port actually chosen.
  const auto bound = impl->socket.local_endpoint(ec);
  impl->start(Address::of(bound.data(), static_cast<socklen_t>(bound.size())), std::move(config),
              std::move(token_key), std::move(reset_key));
  return std::unique_ptr<ServerEndpoint>(new ServerEndpoint(impl));
}

Result<std::unique_ptr<ServerEndpoint>> ServerEndpoint::adopt(
    asio::io_context& io, int fd, std::shared_ptr<const VuskServerConfig> config,
    std::shared_ptr<const VuskHandshakeTokenKey> token_key,
    std::shared_ptr<const VuskHmacKey> reset_key, ServerOptions options, ServerApp& app) {
  auto impl = std::make_shared<Impl>(io, std::move(options), app);
  sockaddr_storage local{};
  socklen_t local_len = sizeof local;
  // From here the fd is owned: each failure before the socket takes it over closes it.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0) {
    const int error = errno;
    ::close(fd);
    return fail("cannot read the UDP socket's address: {}", std::strerror(error));
  }
  std::error_code ec;
  // The address family that getsockname reports picks the protocol given to asio.
  impl->socket.assign(local.ss_family == AF_INET6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), fd,
                      ec);
  if (ec) {
    ::close(fd);
    return fail("cannot use UDP socket: {}", ec.message());
  }
  impl->socket.non_blocking(true, ec);
  // Once assigned, the socket owns fd, so this failure leaves closing it to the socket.
  if (ec) return fail("cannot use UDP socket: {}", ec.message());
  detail::tune_socket(fd);
  impl->start(Address::of(reinterpret_cast<const sockaddr*>(&local), local_len), std::move(config),
              std::move(token_key), std::move(reset_key));
  return std::unique_ptr<ServerEndpoint>(new ServerEndpoint(impl));
}

// Runs fn on the strand with the live connection, or with nullptr when the endpoint is stopped or
// conn is not tracked. conn is only used as a lookup key. Afterwards the connection is serviced,
// so whatever fn queued is delivered and sent and its timer updated.
void ServerEndpoint::run_on(const Connection* conn, std::function<void(Connection*)> fn) {
  asio::post(impl_->strand, [impl = impl_, conn, fn = std::move(fn)] {
    std::shared_ptr<ServerRouter::Entry> entry;
    if (!impl->stopped) entry = impl->router->find(conn);
    if (!entry) {
      fn(nullptr);
      return;
    }
    fn(entry->conn.get());
    impl->service(entry);
  });
}

ServerEndpoint::~ServerEndpoint() { stop(); }

std::uint16_t ServerEndpoint::port() const {
  std::error_code ec;
  return impl_->socket.local_endpoint(ec).port();
}

// Runs shut on the strand and blocks until it has run. If the io_context has stopped, nothing
// would run posted work, so shut runs here directly. A call from a handler on the strand would
// wait for work that cannot start until that handler returns.
void ServerEndpoint::stop() {
  if (!impl_ || impl_->stopped) return;
  auto shut = [impl = impl_] {
    impl->stopped = true;
    std::error_code ec;
    impl->socket.close(ec);
    // Dropping the entries cancels their timers.
    impl->router->clear();
  };
  if (impl_->io_context.stopped()) {
    shut();
    return;
  }
  std::promise<void> done;
  asio::post(impl_->strand, [&] {
    shut();
    done.set_value();
  });
  done.get_future().wait();
}

}  // namespace vusk::quib
