/*
 * Runs a client Connection asynchronously on an asio strand. The state lives in Impl, which is
 * shared by ClientEndpoint handles, queued run calls and the socket and timer completion handlers;
 * the completion handlers hold only weak pointers. Public calls queue an open, write or read
 * request on the strand. service then repeatedly takes events, sends datagrams, calls the connect
 * handler once the handshake completes and satisfies queued requests through progress, and finally
 * sets the timer for the connection's next expiry. When the connection closes or close is called,
 * fail_all completes every pending handler with an error.
 */
#include "vusk/quib/client_endpoint.hpp"
#include "vusk/common/secret.hpp"

#include <chrono>
#include <deque>

#include <arpa/inet.h>
#include <asio.hpp>

#include "chacha.hpp"
#include "udp_io.hpp"
#include "vusk/common/fail.hpp"

namespace vusk::quib {

struct ClientEndpoint::Impl : std::enable_shared_from_this<Impl> {
  // A queued write. done counts the bytes the Connection has accepted so far, and fin asks for
  // finish once all of data is in.
  struct Write {
    std::int64_t stream;
    std::string data;
    std::size_t done = 0;
    bool fin;
    DoneHandler handler;
  };
  // A queued read of at most max bytes.
  struct Read {
    std::int64_t stream;
    std::size_t max;
    ReadHandler handler;
  };

  // Socket and timer use the strand as their executor, so their completions run in order with
  // everything else.
  explicit Impl(asio::io_context& io) : strand(asio::make_strand(io)), socket(strand), timer(strand) {}

  asio::strand<asio::io_context::executor_type> strand;
  asio::ip::udp::socket socket;
  asio::steady_timer timer;
  Path path;
  std::unique_ptr<Connection> conn;
  detail::Receiver receiver;
  detail::Sender sender;
  std::string greeting;
  std::string session_id;
  ConnectHandler on_connect;
  std::shared_ptr<Impl> connecting;  // keeps the endpoint alive until connected
  std::deque<StreamHandler> opens;
  std::deque<Write> writes;
  std::deque<Read> reads;
  // Set once the endpoint has failed or been closed. Completion handlers check it and stop
  // re-arming.
  bool shut = false;

  int fd() { return socket.native_handle(); }

  // Waits only for readability; the reads go through the receiver in batches. The weak pointer
  // means a pending wait does not keep Impl alive, and a cancelled wait (ec set) ends the receive
  // cycle.
  void start_receive() {
    socket.async_wait(asio::ip::udp::socket::wait_read,
                      asio::bind_executor(strand, [weak = weak_from_this()](std::error_code ec) {
                        auto self = weak.lock();
                        if (!self || ec || self->shut) return;
                        self->on_readable();
                      }));
  }

  void on_readable() {
    // At most eight batches per wakeup, so timers and queued requests get served between bursts.
    // An empty batch ends the loop early.
    for (int round = 0; round < 8; ++round) {
      int error = 0;
      auto batch = receiver.receive(fd(), error);
      if (batch.empty()) break;
      const Timestamp now = monotonic_now();
      for (const auto& d : batch) conn->read_datagram(d.data, path, now);
    }
    service();
    // Re-armed after each wakeup. When service fails everything, fail_all sets shut and the cycle
    // ends.
    if (!shut) start_receive();
  }

  void flush() {
    const Timestamp now = monotonic_now();
    const Address connected;
    for (;;) {
      const std::size_t n = conn->write_datagram(sender.room(), now);
      if (n == 0) break;
      sender.commit(n, fd(), connected);
    }
    sender.flush(fd(), connected);
  }

  // Completes what can complete, sends what is ready, sets the timer.
  void service() {
    // Several passes let work unlocked by one pass be picked up right away, such as room freed by
    // a flush or requests queued from within a handler.
    for (int pass = 0; pass < 4; ++pass) {
      (void)conn->take_events();
      flush();
      if (conn->closed()) break;
      if (on_connect && conn->handshake_completed()) finish_connect();
      progress();
    }
    flush();
    // The flush above sends the close packet, if any, before every pending handler fails.
    if (conn->closed()) {
      fail_all(conn->error_text());
      return;
    }
    schedule();
  }

  // The handler and the self-reference are moved out before anything is called, so a reentrant
  // call cannot complete the connect twice.
  void finish_connect() {
    auto handler = std::move(on_connect);
    on_connect = nullptr;
    auto self = std::move(connecting);
    auto data = conn->session().handshake_data();
    auto id = quib::session_id(conn->session());
    if (!data) return handler(fail("no handshake data"));
    if (!id) return handler(fail("session-id derivation failed"));
    greeting = std::move(*data);
    session_id = std::move(*id);
    // The new handle now owns Impl; self drops the reference from connecting when this function
    // returns.
    handler(std::shared_ptr<ClientEndpoint>(new ClientEndpoint(self)));
  }

  // Serves requests in order. Opens wait for stream credit. Writes push as much as the send buffer
  // takes and finish once all data is in. Reads complete once data, the end of the stream or a
  // reset is available.
  void progress() {
    while (!opens.empty() && conn->streams_left() > 0) {
      auto handler = std::move(opens.front());
      opens.pop_front();
      handler(conn->open_bidi_stream());
    }
    for (auto it = writes.begin(); it != writes.end();) {
      // A write can be accepted over several services, and done resumes where the Connection
      // stopped taking bytes. If only 64 KiB of room is free, a 100 KiB write takes 64 KiB now and
      // the other 36 KiB after acknowledgements free space.
      it->done += conn->write(it->stream, as_bytes(it->data).subspan(it->done));
      if (conn->failed(it->stream)) {
        auto handler = std::move(it->handler);
        it = writes.erase(it);
        handler(fail("stream stopped by the peer"));
      } else if (it->done == it->data.size()) {
        if (it->fin) conn->finish(it->stream);
        auto handler = std::move(it->handler);
        it = writes.erase(it);
        handler({});
      } else {
        ++it;
      }
    }
    for (auto it = reads.begin(); it != reads.end();) {
      const std::size_t ready = conn->readable(it->stream);
      // A read with nothing to report stays queued. Others are removed before their handler runs,
      // so reentrant calls see a consistent queue.
      if (ready == 0 && !conn->at_end(it->stream) && !conn->failed(it->stream)) {
        ++it;
        continue;
      }
      auto read = std::move(*it);
      it = reads.erase(it);
      // Buffered data is delivered before a reset is reported. At a clean end with nothing
      // buffered, the handler gets an empty string.
      if (ready == 0 && conn->failed(read.stream)) {
        read.handler(fail("stream reset by the peer"));
        continue;
      }
      std::string out(std::min(ready, read.max), '\0');
      out.resize(conn->read(read.stream, {reinterpret_cast<std::uint8_t*>(out.data()), out.size()}));
      read.handler(std::move(out));
    }
  }

  // Queues are moved out before any handler runs. Handlers that queue new requests then meet the
  // shut check and fail at once, instead of being lost or completed twice.
  void fail_all(const std::string& why) {
    shut = true;
    timer.cancel();
    std::error_code ec;
    socket.close(ec);
    const std::string text = "connection lost: " + why;
    if (on_connect) {
      auto handler = std::move(on_connect);
      on_connect = nullptr;
      // Keeps Impl alive through the handler call, even if the handler drops its last reference.
      auto keep = std::move(connecting);
      handler(fail(text));
    }
    auto opens_now = std::move(opens);
    auto writes_now = std::move(writes);
    auto reads_now = std::move(reads);
    for (auto& h : opens_now) h(fail(text));
    for (auto& w : writes_now) w.handler(fail(text));
    for (auto& r : reads_now) r.handler(fail(text));
  }

  // Sets the timer to an absolute steady_clock time, taking the Timestamp as steady_clock
  // nanoseconds since its epoch, which is what monotonic_now produces. With no expiry the timer is
  // cancelled.
  void schedule() {
    const Timestamp at = conn->expiry();
    if (at == UINT64_MAX) {
      timer.cancel();
      return;
    }
    timer.expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(at)));
    timer.async_wait(asio::bind_executor(strand, [weak = weak_from_this()](std::error_code ec) {
      auto self = weak.lock();
      if (!self || ec || self->shut) return;
      // Lets the Connection run its due timers, then service sends what they produced and re-arms.
      self->conn->handle_expiry(monotonic_now());
      self->service();
    }));
  }

  // Runs `fn` on the strand with the endpoint alive.
  template <class Fn>
  void run(Fn fn) {
    // dispatch runs fn inline when already on the strand. self keeps Impl alive until fn and the
    // service after it finish.
    asio::dispatch(strand, [self = shared_from_this(), fn = std::move(fn)]() mutable {
      fn(*self);
      if (!self->shut) self->service();
    });
  }
};

// Returns immediately; handler runs later on the strand with the endpoint or an error. Socket
// setup also happens on the strand, and failures before the Connection exists go straight to
// handler.
void ClientEndpoint::connect(asio::io_context& io, const std::string& host, std::uint16_t port,
                             const ClientOptions& options, ConnectHandler handler) {
  auto impl = std::make_shared<Impl>(io);
  asio::dispatch(impl->strand, [impl, host, port, options, handler = std::move(handler)]() mutable {
    std::error_code ec;
    const auto address = asio::ip::make_address_v4(host, ec);
    if (ec) return handler(fail("not an IPv4 address: {}", host));
    const asio::ip::udp::endpoint remote(address, port);
    impl->socket.open(asio::ip::udp::v4(), ec);
    if (!ec) impl->socket.bind(asio::ip::udp::endpoint(asio::ip::udp::v4(), 0), ec);
    if (!ec) impl->socket.connect(remote, ec);
    if (!ec) impl->socket.non_blocking(true, ec);
    if (ec) return handler(fail("bind/connect: {}", ec.message()));
    detail::tune_socket(impl->fd());
    const auto local = impl->socket.local_endpoint(ec);
    impl->path.local = Address::of(local.data(), static_cast<socklen_t>(local.size()));
    impl->path.remote = Address::of(remote.data(), static_cast<socklen_t>(remote.size()));
    Bytes32 secret;
    detail::random_bytes(secret);
    auto reset_key = std::make_shared<const VuskHmacKey>(secret);
    wipe_memory(secret.data(), secret.size());
    auto conn = Connection::client(impl->path, std::make_shared<const VuskClientConfig>(), reset_key,
                                   options.transport, monotonic_now(), as_bytes(options.token));
    if (!conn) return handler(Unexpected(std::move(conn).error()));
    impl->conn = std::move(*conn);
    impl->on_connect = std::move(handler);
    // The self-reference keeps Impl alive while only weak-pointer completion handlers refer to it.
    impl->connecting = impl;
    impl->start_receive();
    // The first service sends the client's first flight and sets the timer.
    impl->service();
  });
}

ClientEndpoint::~ClientEndpoint() {
  // The last handle: stop on the strand; pending handlers are dropped.
  asio::dispatch(impl_->strand, [impl = impl_] {
    impl->shut = true;
    impl->timer.cancel();
    std::error_code ec;
    impl->socket.close(ec);
  });
}

const std::string& ClientEndpoint::greeting() const { return impl_->greeting; }
const std::string& ClientEndpoint::session_id() const { return impl_->session_id; }

void ClientEndpoint::async_open_stream(StreamHandler handler) {
  impl_->run([handler = std::move(handler)](Impl& impl) mutable {
    // A closed endpoint answers at once with the recorded connection error.
    if (impl.shut) return handler(fail("connection lost: {}", impl.conn->error_text()));
    impl.opens.push_back(std::move(handler));
  });
}

void ClientEndpoint::async_write(std::int64_t stream, std::string data, bool fin,
                                 DoneHandler handler) {
  impl_->run([stream, data = std::move(data), fin, handler = std::move(handler)](Impl& impl) mutable {
    if (impl.shut) return handler(fail("connection lost: {}", impl.conn->error_text()));
    impl.writes.push_back({stream, std::move(data), 0, fin, std::move(handler)});
  });
}

void ClientEndpoint::async_read(std::int64_t stream, std::size_t max, ReadHandler handler) {
  impl_->run([stream, max, handler = std::move(handler)](Impl& impl) mutable {
    if (impl.shut) return handler(fail("connection lost: {}", impl.conn->error_text()));
    impl.reads.push_back({stream, max, std::move(handler)});
  });
}

void ClientEndpoint::close() {
  impl_->run([](Impl& impl) {
    if (!impl.shut) impl.fail_all("closed");
  });
}

}  // namespace vusk::quib
