// The service: bind, in-memory repository, signer, start-up lines, the
// accept loop on the calling thread and one task per connection on the
// runtime's single worker thread.

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "vusk/common/log.hpp"
#include "vusk/common/os_error.hpp"
#include "vusk/common/unique_fd.hpp"
#include "vusk/fsmodel/client_home.hpp"
#include "vusk/fsmodel/private_repository.hpp"
#include "vusk/fsmodel/signer_resolution.hpp"
#include "vusk/fsmodel/write_buffers.hpp"
#include "vusk/nfs/embedded.hpp"
#include "vusk/nfs/nfs.hpp"
#include "vusk/nfs/rpc.hpp"
#include "vusk/nfs/sync.hpp"
#include "vusk/vuskd/repository/repository.hpp"

namespace vusk::nfs {

namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

// Serves as both the accept loop's poll timeout and the watchdog period, so a set stop flag is
// seen within this long.
constexpr auto kStopPoll = 500ms;
// Keeps a repeating accept failure from spinning the loop.
constexpr auto kAcceptErrorPause = 10ms;
// Size of the one read buffer per connection; a single read may hold several records or only part
// of one.
constexpr std::size_t kReadChunk = 64 * 1024;

// Created once on first use; the coroutines keep the reference in their own statics.
const std::shared_ptr<spdlog::logger>& embedded_log() {
  static const auto log = vusk::log::get("vusk_nfs::embedded");
  return log;
}

// ip:port, an IPv6 address in brackets.
std::string address_text(const sockaddr_storage& ss) {
  // INET6_ADDRSTRLEN fits text for either family; any family other than AF_INET6 is read as IPv4.
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(a->sin6_port));
  }
  const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
  inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
  return fmt::format("{}:{}", host, ntohs(a->sin_port));
}

std::string endpoint_text(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

// Resolves `bind` and binds the first address that takes; the last error
// counts when none does.
Result<UniqueFd, std::string> bind_listener(const std::string& bind) {
  // Splitting at the last colon keeps an IPv6 host's own colons, e.g. "[::1]:2049" gives host
  // "[::1]" and port "2049", and the brackets are then stripped.
  const auto colon = bind.rfind(':');
  if (colon == std::string::npos) return Unexpected(std::string("invalid socket address"));
  std::string host = bind.substr(0, colon);
  const std::string port = bind.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The port has to be numeric; no service names are looked up.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (const int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0)
    return Unexpected(std::string(rc == EAI_SYSTEM ? os_error_text(errno) : gai_strerror(rc)));
  std::string last = "could not resolve to any address";
  UniqueFd bound;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    // Non-blocking, so a connection gone between poll and accept cannot
    // hold the accept loop.
    UniqueFd fd(::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) {
      last = os_error_text(errno);
      continue;
    }
    const int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd.get(), 1024) != 0) {
      last = os_error_text(errno);
      continue;
    }
    bound = std::move(fd);
    break;
  }
  // Runs after the loop on every path that reached getaddrinfo's success.
  freeaddrinfo(found);
  if (!bound) return Unexpected(last);
  return bound;
}

// Connection tasks still running; the end of the service waits for them.
struct TaskCount {
  std::mutex mutex;
  std::condition_variable cv;
  std::size_t live = 0;

  // Called on the accepting thread before the task is spawned, so wait_all cannot see zero while a
  // task is about to start.
  void started() {
    std::lock_guard lock(mutex);
    ++live;
  }
  void ended() {
    std::lock_guard lock(mutex);
    --live;
    cv.notify_all();
  }
  void wait_all() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return live == 0; });
  }
};

// Shared by serve and watch_stop on the single worker thread, so its fields need no lock; done
// tells the watchdog to end.
struct Connection {
  tcp::socket socket;
  asio::steady_timer watchdog;
  std::shared_ptr<std::atomic<bool>> stop;
  ConnectionConfig config;
  TreeFactory make_tree;
  std::unique_ptr<VuskTree> tree;
  std::string peer;
  bool done = false;
};

// Wakes the reader when the stop flag is set, so an idle connection ends
// within about half a second.
asio::awaitable<void> watch_stop(std::shared_ptr<Connection> c) {
  // Re-arms every kStopPoll until the connection is done or stop is set.
  while (!c->done) {
    c->watchdog.expires_after(kStopPoll);
    std::error_code ec;
    co_await c->watchdog.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (c->done) break;
    if (c->stop->load(std::memory_order_relaxed)) {
      // The pending read then ends with operation_aborted, which serve takes as a stop.
      c->socket.cancel(ec);
      break;
    }
  }
}

// Serves one connection; returns the error text that ended it, if any.
asio::awaitable<std::optional<std::string>> serve(std::shared_ptr<Connection> c) {
  static const auto& log = embedded_log();
  RecordReader reader;
  // Allocated once and refilled by every read.
  std::string buf(kReadChunk, '\0');
  while (true) {
    if (c->stop->load(std::memory_order_relaxed)) co_return std::nullopt;
    std::error_code ec;
    const std::size_t n =
        co_await c->socket.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    // An abort without the stop flag falls through and is returned as an error.
    if (ec == asio::error::operation_aborted && c->stop->load(std::memory_order_relaxed))
      co_return std::nullopt;
    if (ec == asio::error::eof) {
      vusk::log::info(*log, "connection closed by {}", c->peer);
      co_return std::nullopt;
    }
    if (ec) co_return ec.message();
    std::string_view in(buf.data(), n);
    // Every byte of this read is fed before the next read; a record cut short stays inside reader.
    while (!in.empty()) {
      const auto status = reader.feed(in);
      if (status == RecordReader::Status::TooLarge) co_return std::string("RPC record too large");
      // NeedMore means in has been used up.
      if (status == RecordReader::Status::NeedMore) break;
      std::string record = reader.take_record();
      const ParsedCall parsed = parse_call(record);
      std::string reply;
      if (parsed.call) {
        const RpcCall& call = *parsed.call;
        vusk::log::debug(*log, "RPC call: prog={} vers={} proc={}", call.prog, call.vers, call.proc);
        try {
          // Only bad_alloc is caught here; any other exception ends the connection through
          // handle_connection.
          reply = dispatch_rpc(call, *c->tree);
        } catch (const std::bad_alloc&) {
          // The call is answered, and the connection goes on.
          reply = system_error_reply(call.xid);
        }
      } else {
        reply = parsed.error.encode();
      }
      // Given back only after dispatch, since the call's args point into record.
      reader.recycle(std::move(record));  // the call's views end here
      const std::string mark = record_mark(reply.size());
      // The mark and the reply go out in one gathered write, so they are never split by another
      // reply.
      const std::array<asio::const_buffer, 2> out{asio::buffer(mark), asio::buffer(reply)};
      co_await asio::async_write(c->socket, out, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return ec.message();
    }
  }
}

asio::awaitable<void> handle_connection(std::shared_ptr<Connection> c,
                                        std::shared_ptr<TaskCount> tasks) {
  static const auto& log = embedded_log();
  std::optional<std::string> error;
  std::error_code ec;
  const tcp::endpoint peer = c->socket.remote_endpoint(ec);
  if (!ec) {
    c->peer = endpoint_text(peer);
    vusk::log::info(*log, "new connection from {}", c->peer);
    // A failure here also sets ec, so the connection ends before a tree is made.
    c->socket.set_option(tcp::no_delay(true), ec);
  }
  // Whatever ends the connection, even an exception, its socket is closed
  // and the service stops counting it.
  try {
    if (!ec) c->tree = c->make_tree(c->config);
    if (ec) {
      error = ec.message();
    } else {
      // The watchdog runs beside serve on the same executor and ends once done is set.
      asio::co_spawn(c->socket.get_executor(), watch_stop(c), asio::detached);
      error = co_await serve(c);
    }
  } catch (const std::exception& e) {
    error = e.what();
  }
  // done and the cancel make a waiting watchdog wake and leave before the socket is closed.
  c->done = true;
  c->watchdog.cancel();
  c->socket.close(ec);
  c->tree.reset();  // uncommitted buffers go with the connection
  if (error) vusk::log::debug(*log, "connection closed: {}", *error);
  // Counted as ended only after the socket is closed and the tree released, so wait_all returns
  // once that work is finished.
  tasks->ended();
}

// Runs the numbered start-up steps on the caller's thread, then accepts until stop is set, handing
// each connection to the io runtime. It returns the text of the first failed step, or nothing. The
// repository and home go out through keep and home_side so run_service can release them in its own
// order.
std::optional<std::string> run_service_async(const InProcessRuntimeConfig& config,
                                             const std::shared_ptr<std::atomic<bool>>& stop,
                                             bool announce, std::optional<ReadyChannel::Sender> ready,
                                             const ServiceHooks& hooks, asio::io_context& io,
                                             std::shared_ptr<vuskd::repository::Repository>& keep,
                                             std::unique_ptr<fsmodel::FrontEndHome>& home_side) {
  static const auto& log = embedded_log();
  // 1-2. Bind and the address text.
  auto listener = bind_listener(config.bind);
  if (!listener) return fmt::format("bind {}: {}", config.bind, listener.error());
  std::string addr = config.bind;
  sockaddr_storage local{};
  socklen_t local_len = sizeof local;
  // Reports the address actually bound; the configured text stays if getsockname fails.
  if (::getsockname(listener->get(), reinterpret_cast<sockaddr*>(&local), &local_len) == 0)
    addr = address_text(local);

  // 3-4. The private in-memory repository on this runtime.
  auto repository = fsmodel::open_private_repository(io);
  if (!repository) return repository.error().message();
  keep = *repository;  // released only after the runtime has stopped

  // 5-6. Signer and home.
  auto signer_text = fsmodel::resolve_contextual_signer(config.signer, config.root);
  if (!signer_text) return signer_text.error().message();
  ConnectionConfig settings;
  settings.root = config.root;
  settings.seal_with = config.seal_with;
  settings.rw = config.rw;
  settings.allow_nested = config.allow_nested;
  settings.repository = *repository;
  settings.stop = stop;
  // One budget for every connection's buffers. The program's options are
  // fixed, so the setting comes from the environment.
  auto budget = fsmodel::buffer_budget_from(std::getenv(fsmodel::kBufferBudgetVariable));
  if (!budget) return budget.error().message();
  settings.buffer_budget = std::make_shared<fsmodel::BufferBudget>(*budget);
  // With a home, the signer and connector come from the opened home; without one, the signer text
  // is parsed directly.
  if (!config.home.empty()) {
    auto home = client::parse_via(config.home);
    if (!home) return fmt::format("invalid repo address {}: {}", config.home, home.error().to_string());
    auto opened = fsmodel::FrontEndHome::open(*home, *signer_text);
    if (!opened) return opened.error().message();
    home_side = std::move(*opened);
    settings.home = *home;
    settings.signer = home_side->signer();
    settings.home_connector = home_side->connector();
  } else {
    auto signer = client::Signer::parse(*signer_text);
    if (!signer) return fmt::format("invalid signer: {}", signer.error().message());
    settings.signer = *signer;
  }
  if (!hooks.make_tree) return std::string("no filesystem model for connections");

  // 8. Start-up lines.
  if (announce) {
    vusk::log::info(*log, "vusk-nfs listening on {}", addr);
    std::fprintf(stdout, "vusk-nfs listening on %s\n", addr.c_str());
    std::fflush(stdout);
    if (const std::string hint = mount_hint(addr); !hint.empty())
      std::fprintf(stderr, "%s\n", hint.c_str());
  }
  // 9. Readiness.
  if (ready) {
    // Start-up fails if nobody is waiting for the address.
    if (!ready->send(InProcessRuntimeReady{addr})) return std::string("vusk-nfs readiness receiver dropped");
    // Marks the sender gone, so a receiver that missed the value stops waiting.
    ready->release();
  }

  // 10. The sync task, with a home.
  if (home_side) start_sync(*home_side, settings.root, *repository);

  // 11. Accept loop.
  auto tasks = std::make_shared<TaskCount>();
  while (!stop->load(std::memory_order_relaxed)) {
    pollfd p{listener->get(), POLLIN, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(kStopPoll.count()));
    // Timeout or signal: go back and check the stop flag.
    if (rc == 0 || (rc < 0 && errno == EINTR)) continue;
    // A poll error skips accept and reaches the error path below with poll's errno.
    const int fd = rc < 0 ? -1 : ::accept4(listener->get(), nullptr, nullptr, SOCK_CLOEXEC);
    // The listener is non-blocking, so a connection gone since poll gives EAGAIN instead of
    // blocking.
    if (fd < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (fd < 0) {
      vusk::log::error(*log, "accept error: {}", os_error_text(errno));
      std::this_thread::sleep_for(kAcceptErrorPause);
      continue;
    }
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof peer;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len);
    std::error_code ec;
    tcp::socket socket(io);
    socket.assign(peer.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      vusk::log::error(*log, "accept error: {}", ec.message());
      continue;
    }
    // Each connection gets its own copy of settings, while the stop flag, repository and buffer
    // budget stay shared.
    auto c = std::make_shared<Connection>(Connection{std::move(socket), asio::steady_timer(io), stop,
                                                     settings, hooks.make_tree, nullptr, {}, false});
    tasks->started();
    asio::co_spawn(io, handle_connection(std::move(c), tasks), asio::detached);
  }
  // 12. Wait for the connections to notice the flag; none waits at the
  // home any more.
  if (home_side) home_side->end();
  // Blocks the calling thread while the worker thread finishes every connection.
  tasks->wait_all();
  return std::nullopt;
}

}  // namespace

// The work guard keeps the single worker's io.run from returning while no connection is live.
std::optional<std::string> run_service(const InProcessRuntimeConfig& config,
                                       std::shared_ptr<std::atomic<bool>> stop, bool announce,
                                       std::optional<ReadyChannel::Sender> ready,
                                       const ServiceHooks& hooks) {
  std::shared_ptr<vuskd::repository::Repository> repository;
  asio::io_context io(1);
  auto work = asio::make_work_guard(io);
  std::thread worker([&io] { io.run(); });
  std::unique_ptr<fsmodel::FrontEndHome> home;
  auto result = run_service_async(config, stop, announce, std::move(ready), hooks, io, repository, home);
  // The home goes first while the worker still runs; repository was declared before io, so it is
  // destroyed only after the worker has joined and io is gone.
  home.reset();
  work.reset();
  io.stop();
  worker.join();
  return result;
}

}  // namespace vusk::nfs
