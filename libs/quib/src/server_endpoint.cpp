#include "vusk/quib/server_endpoint.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <atomic>
#include <future>
#include <set>
#include <unordered_map>

#include <asio.hpp>

#include "chacha.hpp"
#include "transport_crypto.hpp"
#include "udp_io.hpp"
#include "vusk/common/fail.hpp"
#include "vusk/quib/initial.hpp"
#include "vusk/quib/retry_token.hpp"

namespace vusk::quib {

namespace {

Timestamp now_ns() {
  return static_cast<Timestamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::steady_clock::now().time_since_epoch())
                                    .count());
}

std::string text_of(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

}  // namespace

struct ServerEndpoint::Impl : std::enable_shared_from_this<Impl> {
  struct Entry {
    explicit Entry(asio::strand<asio::io_context::executor_type>& strand) : timer(strand) {}
    std::unique_ptr<Connection> conn;
    asio::steady_timer timer;
    std::set<std::string> cids;
    Path path;
    bool gone = false;
  };

  Impl(asio::io_context& io, ServerOptions opts, ServerApp& a)
      : strand(asio::make_strand(io)), socket(strand), options(std::move(opts)), app(a),
        io_context(io) {}

  asio::strand<asio::io_context::executor_type> strand;
  asio::ip::udp::socket socket;
  Address local;
  std::shared_ptr<const VuskServerConfig> config;
  std::shared_ptr<const VuskHandshakeTokenKey> token_key;
  std::shared_ptr<const VuskHmacKey> reset_key;
  ServerOptions options;
  ServerApp& app;
  std::unordered_map<std::string, std::shared_ptr<Entry>> by_cid;
  detail::Receiver receiver;
  detail::Sender sender;
  std::atomic<bool> stopped{false};
  asio::io_context& io_context;

  int fd() { return socket.native_handle(); }

  void start_receive() {
    socket.async_wait(asio::ip::udp::socket::wait_read,
                      asio::bind_executor(strand, [self = shared_from_this()](std::error_code ec) {
                        if (!ec && !self->stopped) self->on_readable();
                      }));
  }

  void on_readable() {
    std::vector<std::shared_ptr<Entry>> touched;
    for (int round = 0; round < 8; ++round) {
      int error = 0;
      auto batch = receiver.receive(fd(), error);
      if (batch.empty()) break;
      const Timestamp now = now_ns();
      for (const auto& d : batch)
        if (auto e = handle(d.data, d.from, now); e && (touched.empty() || touched.back() != e))
          touched.push_back(std::move(e));
    }
    std::sort(touched.begin(), touched.end());
    touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
    for (auto& e : touched) service(e);
    start_receive();
  }

  std::shared_ptr<Entry> handle(ByteSpan data, const Address& from, Timestamp now) {
    ngtcp2_version_cid vc;
    const int rv = ngtcp2_pkt_decode_version_cid(&vc, data.data(), data.size(), kCidLen);
    if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
      send_version_negotiation(vc, from);
      return nullptr;
    }
    if (rv != 0) return nullptr;
    if (auto it = by_cid.find(text_of(vc.dcid, vc.dcidlen)); it != by_cid.end()) {
      it->second->conn->read_datagram(data, {local, from}, now);
      return it->second;
    }
    if (data[0] & 0x80) return accept(data, from, now);
    send_stateless_reset(vc, data.size(), from);
    return nullptr;
  }

  std::shared_ptr<Entry> accept(ByteSpan data, const Address& from, Timestamp now) {
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, data.data(), data.size()) != 0) return nullptr;
    if (hd.type != NGTCP2_PKT_INITIAL) return nullptr;
    std::optional<std::string> odcid;
    if (options.retry) {
      if (hd.tokenlen == 0) {
        send_retry(hd, from, now);
        return nullptr;
      }
      odcid = check_retry_token(*token_key, {hd.token, hd.tokenlen}, as_bytes(from.identity()), now,
                                options.token_lifetime);
      if (!odcid) {
        send_invalid_token(hd, from);
        return nullptr;
      }
    }
    auto conn = Connection::server(hd, {local, from}, config, reset_key, options.transport, now,
                                   odcid);
    if (!conn) return nullptr;
    auto entry = std::make_shared<Entry>(strand);
    entry->conn = std::move(*conn);
    entry->path = {local, from};
    add_cid(entry, text_of(hd.dcid.data, hd.dcid.datalen));
    add_cid(entry, entry->conn->scid());
    entry->conn->read_datagram(data, entry->path, now);
    return entry;
  }

  void add_cid(const std::shared_ptr<Entry>& e, std::string cid) {
    e->cids.insert(cid);
    by_cid[std::move(cid)] = e;
  }

  void remove(const std::shared_ptr<Entry>& e) {
    if (e->gone) return;
    e->gone = true;
    for (const auto& cid : e->cids) by_cid.erase(cid);
    e->timer.cancel();
    app.on_closed(*e->conn);
  }

  // After any input: events to the application, datagrams out, timer set.
  void service(const std::shared_ptr<Entry>& e) {
    if (e->gone) return;
    Connection& c = *e->conn;
    for (int pass = 0; pass < 4; ++pass) {
      auto events = c.take_events();
      if (events.empty()) break;
      for (const Event& ev : events) {
        switch (ev.kind) {
          case EventKind::HandshakeCompleted: app.on_established(c); break;
          case EventKind::ConnectionIdNew: add_cid(e, ev.cid); break;
          case EventKind::ConnectionIdRetired:
            e->cids.erase(ev.cid);
            by_cid.erase(ev.cid);
            break;
          case EventKind::StreamOpened:
          case EventKind::StreamReadable:
          case EventKind::StreamWritable: app.on_stream(c, ev.stream); break;
          default: break;
        }
      }
      flush(e);
    }
    flush(e);
    const Timestamp now = now_ns();
    if (c.finished(now)) {
      remove(e);
      return;
    }
    schedule(e);
  }

  void flush(const std::shared_ptr<Entry>& e) {
    const Timestamp now = now_ns();
    for (;;) {
      const std::size_t n = e->conn->write_datagram(sender.room(), now);
      if (n == 0) break;
      sender.commit(n, fd(), e->path.remote);
    }
    sender.flush(fd(), e->path.remote);
  }

  void schedule(const std::shared_ptr<Entry>& e) {
    const Timestamp at = e->conn->expiry();
    if (at == UINT64_MAX) {
      e->timer.cancel();
      return;
    }
    e->timer.expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(at)));
    e->timer.async_wait(asio::bind_executor(
        strand, [self = shared_from_this(), weak = std::weak_ptr<Entry>(e)](std::error_code ec) {
          auto entry = weak.lock();
          if (ec || !entry || entry->gone || self->stopped) return;
          const Timestamp now = now_ns();
          entry->conn->handle_expiry(now);
          self->service(entry);
        }));
  }

  void send_raw(const std::uint8_t* data, std::size_t len, const Address& to) {
    ::sendto(fd(), data, len, MSG_DONTWAIT, to.get(), to.len);
  }

  void send_version_negotiation(const ngtcp2_version_cid& vc, const Address& to) {
    std::uint8_t buf[256];
    std::uint8_t unused;
    detail::random_bytes({&unused, 1});
    const std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
    const auto n = ngtcp2_pkt_write_version_negotiation(buf, sizeof buf, unused, vc.scid, vc.scidlen,
                                                        vc.dcid, vc.dcidlen, versions, 1);
    if (n > 0) send_raw(buf, static_cast<std::size_t>(n), to);
  }

  void send_stateless_reset(const ngtcp2_version_cid& vc, std::size_t received, const Address& to) {
    // Smaller than what came in, so two endpoints cannot loop.
    constexpr std::size_t kMinReset = 1 + NGTCP2_MIN_STATELESS_RESET_RANDLEN + 16 + 1;
    if (received < kMinReset + 1) return;
    const std::size_t total = std::min<std::size_t>(received - 1, 64);
    std::uint8_t rand[64];
    detail::random_bytes({rand, total - 17});
    const ResetToken token = reset_key->reset_token({vc.dcid, vc.dcidlen});
    std::uint8_t buf[64];
    const auto n = ngtcp2_pkt_write_stateless_reset(buf, sizeof buf, token.data(), rand, total - 17);
    if (n > 0) send_raw(buf, static_cast<std::size_t>(n), to);
  }

  void send_retry(const ngtcp2_pkt_hd& hd, const Address& to, Timestamp now) {
    ngtcp2_cid scid;
    scid.datalen = kCidLen;
    detail::random_bytes({scid.data, kCidLen});
    const std::string token = issue_retry_token(*token_key, {hd.dcid.data, hd.dcid.datalen},
                                                as_bytes(to.identity()), now);
    std::uint8_t buf[512];
    ngtcp2_crypto_aead_ctx ctx{};
    const auto n = ngtcp2_pkt_write_retry(buf, sizeof buf, hd.version, &hd.scid, &scid, &hd.dcid,
                                          reinterpret_cast<const std::uint8_t*>(token.data()),
                                          token.size(), detail::encrypt, &detail::retry_aead(), &ctx);
    if (n > 0) send_raw(buf, static_cast<std::size_t>(n), to);
  }

  // A refused token ends the attempt at once: an Initial CONNECTION_CLOSE
  // with INVALID_TOKEN under the client's Initial keys.
  void send_invalid_token(const ngtcp2_pkt_hd& hd, const Address& to) {
    const LevelPieces pieces = initial_pieces({hd.dcid.data, hd.dcid.datalen});
    ngtcp2_crypto_aead_ctx aead = detail::make_aead_ctx(pieces.server_packet, pieces.server_header);
    ngtcp2_crypto_cipher_ctx hp = detail::make_hp_ctx(pieces.server_header);
    ngtcp2_cid scid;
    scid.datalen = kCidLen;
    detail::random_bytes({scid.data, kCidLen});
    std::uint8_t buf[1500];
    const auto& ctx = detail::crypto_ctx();
    const auto n = ngtcp2_pkt_write_connection_close(
        buf, sizeof buf, hd.version, &hd.scid, &scid, NGTCP2_INVALID_TOKEN, nullptr, 0,
        detail::encrypt, &ctx.aead, &aead, pieces.server_iv.data(), detail::hp_mask, &ctx.hp, &hp);
    detail::delete_aead_ctx(aead);
    detail::delete_hp_ctx(hp);
    if (n > 0) send_raw(buf, static_cast<std::size_t>(n), to);
  }
};

Result<std::unique_ptr<ServerEndpoint>> ServerEndpoint::bind(
    asio::io_context& io, const std::string& host, std::uint16_t port,
    std::shared_ptr<const VuskServerConfig> config,
    std::shared_ptr<const VuskHandshakeTokenKey> token_key,
    std::shared_ptr<const VuskHmacKey> reset_key, ServerOptions options, ServerApp& app) {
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
  const auto bound = impl->socket.local_endpoint(ec);
  impl->local = Address::of(bound.data(), static_cast<socklen_t>(bound.size()));
  impl->config = std::move(config);
  impl->token_key = std::move(token_key);
  impl->reset_key = std::move(reset_key);
  asio::post(impl->strand, [impl] { impl->start_receive(); });
  return std::unique_ptr<ServerEndpoint>(new ServerEndpoint(impl));
}

Result<std::unique_ptr<ServerEndpoint>> ServerEndpoint::adopt(
    asio::io_context& io, int fd, std::shared_ptr<const VuskServerConfig> config,
    std::shared_ptr<const VuskHandshakeTokenKey> token_key,
    std::shared_ptr<const VuskHmacKey> reset_key, ServerOptions options, ServerApp& app) {
  auto impl = std::make_shared<Impl>(io, std::move(options), app);
  sockaddr_storage local{};
  socklen_t local_len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0) {
    const int error = errno;
    ::close(fd);
    return fail("cannot read the UDP socket's address: {}", std::strerror(error));
  }
  std::error_code ec;
  impl->socket.assign(local.ss_family == AF_INET6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), fd,
                      ec);
  if (ec) {
    ::close(fd);
    return fail("cannot use UDP socket: {}", ec.message());
  }
  impl->socket.non_blocking(true, ec);
  if (ec) return fail("cannot use UDP socket: {}", ec.message());
  detail::tune_socket(fd);
  impl->local = Address::of(reinterpret_cast<const sockaddr*>(&local), local_len);
  impl->config = std::move(config);
  impl->token_key = std::move(token_key);
  impl->reset_key = std::move(reset_key);
  asio::post(impl->strand, [impl] { impl->start_receive(); });
  return std::unique_ptr<ServerEndpoint>(new ServerEndpoint(impl));
}

void ServerEndpoint::run_on(const Connection* conn, std::function<void(Connection*)> fn) {
  asio::post(impl_->strand, [impl = impl_, conn, fn = std::move(fn)] {
    std::shared_ptr<Impl::Entry> entry;
    if (!impl->stopped) {
      for (const auto& [cid, e] : impl->by_cid) {
        if (e->conn.get() == conn && !e->gone) {
          entry = e;
          break;
        }
      }
    }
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

void ServerEndpoint::stop() {
  if (!impl_ || impl_->stopped) return;
  auto shut = [impl = impl_] {
    impl->stopped = true;
    std::error_code ec;
    impl->socket.close(ec);
    for (auto& [cid, entry] : impl->by_cid) entry->timer.cancel();
    impl->by_cid.clear();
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
