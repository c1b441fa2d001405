/*
 * Runs one QUIB endpoint whose app turns each client-opened stream into a Session. The endpoint's
 * strand calls on_established, on_stream and on_closed. A session's QuibStream never touches the
 * connection itself; it posts closures through run_on and waits on a WakeSignal, and the strand's
 * try_read and try_write complete those waits as data or send room arrives. QuibStreamState is the
 * shared record: pending flags and buffers change only on the strand, and results are written
 * there before the matching signal fires. A stream state leaves the app's map once its QuibStream
 * has released it and nothing pends, and a closed connection fails every pending wait.
 */
#include "socket/quib_listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <map>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <fmt/format.h>

#include "vusk/common/fail.hpp"
#include "vusk/common/kdf_contexts.hpp"
#include "vusk/common/log.hpp"
#include "vusk/packet/build.hpp"
#include "vusk/quib/blocking_client.hpp"
#include "vusk/quib/server_endpoint.hpp"
#include "vusk/vsb3/blake3.hpp"
#include "vusk/vsb3/typed_text.hpp"
#include "commands/greeting.hpp"
#include "vusk/vuskd/repository/keys.hpp"
#include "socket/quib_stream.hpp"
#include "socket/session.hpp"

namespace vusk::vuskd::socket {

// Shared by the endpoint's strand (which alone touches the connection) and
// the session (which waits for the signals).
struct QuibStreamState {
  QuibStreamState(const asio::any_io_executor& executor, std::shared_ptr<quib::ServerEndpoint> e,
                  const quib::Connection* c, std::int64_t s, std::string p)
      : endpoint(std::move(e)), conn(c), stream(s), peer(std::move(p)), read_done(executor),
        write_done(executor) {}

  std::shared_ptr<quib::ServerEndpoint> endpoint;
  // The session side only passes this pointer back to run_on, whose closures receive either the
  // live connection or null.
  const quib::Connection* conn;
  std::int64_t stream;
  std::string peer;

  // Strand only.
  bool closed = false;
  // Set when the QuibStream is destroyed. The app drops the state once this is set and neither a
  // read nor a write is pending.
  bool released = false;
  bool read_pending = false;
  // Points into the session's own buffer, which stays valid because the session is suspended on
  // read_done until read_pending is cleared.
  std::uint8_t* read_buffer = nullptr;
  std::size_t read_size = 0;
  bool write_pending = false;
  std::string write_rest;

  // Set on the strand before the matching signal.
  std::size_t read_count = 0;
  std::error_code read_error;
  std::error_code write_error;
  WakeSignal read_done;
  WakeSignal write_done;
};

namespace {

const std::shared_ptr<spdlog::logger>& socket_log() {
  static const auto log = vusk::log::get("vuskd::socket");
  return log;
}

std::string address_text(const quib::Address& address) {
  char text[INET6_ADDRSTRLEN] = {};
  // The port is converted from network byte order before formatting; IPv6 peers get brackets
  // around the address.
  if (address.storage.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address.storage);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    return fmt::format("[{}]:{}", text, ntohs(in6->sin6_port));
  }
  const auto* in = reinterpret_cast<const sockaddr_in*>(&address.storage);
  ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
  return fmt::format("{}:{}", text, ntohs(in->sin_port));
}

void try_read(QuibStreamState& s, quib::Connection& c) {
  if (!s.read_pending) return;
  const std::size_t n = c.read(s.stream, std::span(s.read_buffer, s.read_size));
  if (n > 0) {
    s.read_count = n;
    s.read_error.clear();
  } else if (c.at_end(s.stream)) {
    s.read_count = 0;
    s.read_error = asio::error::eof;
  } else if (c.failed(s.stream) || c.closed()) {
    s.read_count = 0;
    s.read_error = asio::error::connection_reset;
  } else {
    // Nothing is readable yet, so the read stays pending and the next on_stream for this stream
    // tries again.
    return;
  }
  s.read_pending = false;
  s.read_done.notify();
}

void try_write(QuibStreamState& s, quib::Connection& c) {
  if (!s.write_pending) return;
  if (c.failed(s.stream) || c.closed()) {
    s.write_error = asio::error::connection_reset;
  } else {
    const std::size_t n = c.write(s.stream, as_bytes(s.write_rest));
    s.write_rest.erase(0, n);
    // A partial write keeps the rest pending for the next on_stream, and the waiter wakes only
    // once every byte has been accepted.
    if (!s.write_rest.empty()) return;
    s.write_error.clear();
  }
  s.write_pending = false;
  s.write_done.notify();
}

// Ends whatever waits on a stream whose connection is gone.
void fail_pending(QuibStreamState& s) {
  // From now on reads, writes and finish fail or return at once instead of touching the
  // connection.
  s.closed = true;
  if (s.read_pending) {
    s.read_pending = false;
    s.read_count = 0;
    s.read_error = asio::error::connection_reset;
    s.read_done.notify();
  }
  if (s.write_pending) {
    s.write_pending = false;
    s.write_error = asio::error::connection_reset;
    s.write_done.notify();
  }
}

// Ends what waits on the stream with operation_aborted and leaves the
// stream as it was: a liveness probe cancels its read this way and writes
// on afterwards.
void abort_pending(QuibStreamState& s) {
  if (s.read_pending) {
    s.read_pending = false;
    s.read_count = 0;
    s.read_error = asio::error::operation_aborted;
    s.read_done.notify();
  }
  if (s.write_pending) {
    s.write_pending = false;
    // Unsent bytes are dropped so that a later write starts from empty.
    s.write_rest.clear();
    s.write_error = asio::error::operation_aborted;
    s.write_done.notify();
  }
}

class QuibApp final : public quib::ServerApp {
 public:
  explicit QuibApp(ServeContext context) : context_(std::move(context)) {}
  void set_endpoint(std::shared_ptr<quib::ServerEndpoint> endpoint) { endpoint_ = endpoint; }

  void on_established(quib::Connection& conn) override {
    ConnInfo& info = conns_[&conn];
    info.established = true;
    info.peer = address_text(conn.remote());
    vusk::log::debug(*socket_log(), "QUIB connection from {}", info.peer);
    // The greeting carries a session id taken from the connection's session. If that fails the
    // connection is closed, and with no greeting its streams are ignored.
    auto id = quib::session_id(conn.session());
    if (!id) {
      vusk::log::error(*socket_log(), "QUIB session-id derivation failed ({}): ExportError",
                       info.peer);
      conn.close(0, quib::monotonic_now());
      return;
    }
    auto key = keys::ring0_default_keypair(*context_.repo);
    info.greeting = commands::SessionGreeting{*context_.repo->get_repo_name(), *id,
                                              key ? key->verification_key
                                                  : std::string(commands::kNoRepoKey)};
  }

  void on_stream(quib::Connection& conn, std::int64_t stream) override {
    auto found = conns_.find(&conn);
    // Streams of unknown connections, or of connections without a greeting, are ignored.
    if (found == conns_.end() || !found->second.greeting) return;
    ConnInfo& info = found->second;
    auto it = info.streams.find(stream);
    if (it == info.streams.end()) {
      // Only streams the client opened, both ways.
      if ((stream & 0x3) != 0) return;
      // The state holds the endpoint strongly, so run_on stays callable for as long as the session
      // keeps its stream.
      auto state = std::make_shared<QuibStreamState>(context_.io, endpoint_.lock(), &conn, stream,
                                                     info.peer);
      it = info.streams.emplace(stream, state).first;
      start_session(state, *info.greeting);
    }
    auto state = it->second;
    // Each call drives both directions, since one event can bring both new data and free send
    // room.
    try_read(*state, conn);
    try_write(*state, conn);
    // The state leaves the map only after release with nothing pending; closures still in flight
    // hold their own shared pointer to it.
    if (state->released && !state->read_pending && !state->write_pending) info.streams.erase(it);
  }

  void on_closed(quib::Connection& conn) override {
    auto found = conns_.find(&conn);
    if (found == conns_.end() || !found->second.established) {
      vusk::log::error(*socket_log(), "QUIB handshake failed: {}", conn.error_text());
    } else if (!conn.error_text().empty()) {
      vusk::log::debug(*socket_log(), "QUIB connection {} closed: {}", found->second.peer,
                       conn.error_text());
    }
    if (found == conns_.end()) return;
    // Every pending wait ends with connection_reset, and each state lives on through its session's
    // shared pointer.
    for (auto& [id, state] : found->second.streams) fail_pending(*state);
    conns_.erase(found);
  }

 private:
  struct ConnInfo {
    bool established = false;
    std::string peer;
    std::optional<commands::SessionGreeting> greeting;
    std::map<std::int64_t, std::shared_ptr<QuibStreamState>> streams;
  };

  void start_session(std::shared_ptr<QuibStreamState> state, commands::SessionGreeting greeting) {
    // The context and greeting are copied into the coroutine so the session outlives this call,
    // and each session runs on a strand of its own.
    ServeContext context = context_;
    asio::co_spawn(
        asio::make_strand(context.io),
        [state, greeting = std::move(greeting), context]() -> asio::awaitable<void> {
          const std::string peer = state->peer;
          Session session(SessionStream(QuibStream(state)), context.repo, context.config, greeting,
                          context.blocking);
          auto result = co_await session.run();
          if (!result) {
            vusk::log::error(*socket_log(), "QUIB stream error ({}): {}", peer,
                             result.error().message());
          }
        },
        asio::detached);
  }

  ServeContext context_;
  std::weak_ptr<quib::ServerEndpoint> endpoint_;
  std::map<const quib::Connection*, ConnInfo> conns_;
};

// The listener: the app first, so the endpoint (which calls into it) goes
// before it.
class QuibTask final : public ListenerTask {
 public:
  QuibTask(ServeContext context, const asio::any_io_executor& executor)
      : app(std::make_unique<QuibApp>(std::move(context))), stopped_(executor) {}
  // The stopper thread is joined here so it never outlives the task it reaches through this.
  ~QuibTask() override {
    if (stopper_.joinable()) stopper_.join();
  }

  void cancel() override {
    // stop() waits for the endpoint's strand, so it must not run on a
    // thread of the runtime.
    stopper_ = std::thread([this] {
      endpoint->stop();
      // finished_ is set before the notify, so a join that starts later skips the wait. A notify
      // that comes before the wait is kept by the WakeSignal.
      finished_ = true;
      stopped_.notify();
    });
  }
  asio::awaitable<void> join() override {
    if (!finished_) co_await stopped_.wait();
  }

  std::unique_ptr<QuibApp> app;
  std::shared_ptr<quib::ServerEndpoint> endpoint;

 private:
  std::thread stopper_;
  std::atomic<bool> finished_ = false;
  WakeSignal stopped_;
};

}  // namespace

QuibStream::QuibStream(std::shared_ptr<QuibStreamState> state) : state_(std::move(state)) {}

QuibStream::~QuibStream() {
  // A moved-from stream has no state and does nothing.
  if (!state_) return;
  shutdown_write();
  // The release is marked on the strand, where on_stream can then drop the state once no read or
  // write pends.
  state_->endpoint->run_on(state_->conn, [state = state_](quib::Connection*) {
    state->released = true;
  });
}

const std::string& QuibStream::peer() const { return state_->peer; }

asio::awaitable<std::size_t> QuibStream::read_some(asio::mutable_buffer buffer,
                                                   std::error_code& ec) {
  // A zero-size read returns 0 without posting anything to the strand.
  if (buffer.size() == 0) co_return 0;
  state_->endpoint->run_on(state_->conn, [state = state_, buffer](quib::Connection* c) {
    state->read_pending = true;
    state->read_buffer = static_cast<std::uint8_t*>(buffer.data());
    state->read_size = buffer.size();
    // A gone connection or a closed stream fails the read at once with connection_reset, instead
    // of leaving the waiter asleep.
    if (c == nullptr || state->closed) {
      fail_pending(*state);
      return;
    }
    try_read(*state, *c);
  });
  co_await state_->read_done.wait();
  ec = state_->read_error;
  co_return state_->read_count;
}

asio::awaitable<void> QuibStream::write_all(std::string_view bytes, std::error_code& ec) {
  state_->endpoint->run_on(state_->conn,
                           [state = state_, data = std::string(bytes)](quib::Connection* c) {
                             state->write_pending = true;
                             state->write_rest = data;
                             if (c == nullptr || state->closed) {
                               fail_pending(*state);
                               return;
                             }
                             try_write(*state, *c);
                           });
  co_await state_->write_done.wait();
  ec = state_->write_error;
}

void QuibStream::shutdown_write() {
  state_->endpoint->run_on(state_->conn, [state = state_](quib::Connection* c) {
    // The send side is finished only while the connection exists and the stream is not closed.
    if (c != nullptr && !state->closed) c->finish(state->stream);
  });
}

void QuibStream::cancel() {
  // Pending waits end with operation_aborted while the stream stays open.
  state_->endpoint->run_on(state_->conn,
                           [state = state_](quib::Connection*) { abort_pending(*state); });
}

Result<std::shared_ptr<ListenerTask>> start_quib_listener(BoundListener listener,
                                                          asio::io_context& io,
                                                          const ServeContext& context) {
  auto pair = keys::ring0_default_keypair(*context.repo);
  // The ring0 signing key is required because it seeds both the token key and the reset key below.
  if (!pair) return fail("ring0 keys required for QUIB listener");
  auto secret = vsb3::t_b64a_h3_decode(pair->signing_key);
  if (!secret) {
    return fail("failed to decode ring0 secret key: {}", secret.error().message());
  }
  const Bytes32 secret_bytes = secret->bytes;
  std::optional<std::string> phc;
  if (auto stored = context.repo->get_repo_phc()) phc = *stored;
  const auto headers = commands::build_hello_headers(
      *context.repo->get_repo_name(), pair->verification_key, phc, *context.config,
      commands::build_command_values(*context.config));
  std::vector<packet::HeaderPair> views;
  for (const auto& [name, value] : headers) views.push_back({name, value});
  // The greeting Null with the HELLO headers is built once when the listener starts, from the
  // config as it is then, and handed to the server config.
  VUSK_ASSIGN_OR_RETURN(std::string greeting, packet::create_null_with_headers(views, ""));
  VUSK_ASSIGN_OR_RETURN(auto server_config, quib::VuskServerConfig::create(std::move(greeting)));
  // Token and reset keys are derived from the same secret under different contexts, so the two
  // differ yet stay the same for the same ring0 key.
  auto token_key = std::make_shared<const quib::VuskHandshakeTokenKey>(
      vsb3::blake3_derive_key(kdf::kQuibTokenMaster, secret_bytes));
  auto reset_key = std::make_shared<const quib::VuskHmacKey>(
      vsb3::blake3_derive_key(kdf::kQuibResetKey, secret_bytes));

  auto task = std::make_shared<QuibTask>(context, context.io);
  quib::ServerOptions options;
  options.max_handshakes = context.config->quib_max_handshakes;
  auto endpoint = quib::ServerEndpoint::adopt(io, listener.fd.release(), server_config, token_key,
                                              reset_key, options, *task->app);
  if (!endpoint) return fail("failed to create QUIB endpoint");
  task->endpoint = std::shared_ptr<quib::ServerEndpoint>(std::move(*endpoint));
  // The app holds the endpoint only weakly, so ownership stays with the task and the app and
  // endpoint do not keep each other alive.
  task->app->set_endpoint(task->endpoint);
  return std::shared_ptr<ListenerTask>(task);
}

}  // namespace vusk::vuskd::socket
