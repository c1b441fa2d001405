/*
 * Starts an in-process session server for tests and gives them a blocking socket client to talk to
 * it. SessionServer binds a loopback TCP acceptor on an OS-chosen port and a Unix acceptor inside
 * its own temporary directory. It spawns one accept coroutine per acceptor and runs the io_context
 * on its own threads. Each accepted peer becomes a session that shares the repository, the config
 * and the blocking pool. TestClient connects with plain POSIX calls and keeps in pending_ the
 * bytes received past what it last returned, so read_reply, read_exactly, read_to_eof and at_eof
 * can be mixed on one connection.
 */
#include "session_testing.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/redirect_error.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include "vusk/packet/tai.hpp"

#include "vusk/common/fail.hpp"
#include "vusk/vuskd/request/framing.hpp"
#include "socket/session.hpp"

namespace vusk::vuskd::testing {
namespace {

// Accepts until the acceptor is closed or cancelled; Variant picks which SessionStream alternative
// wraps the accepted socket, so one template serves both TCP and Unix.
template <class Acceptor, class Variant>
asio::awaitable<void> accept_loop(Acceptor& acceptor,
                                  std::shared_ptr<repository::Repository> repo,
                                  std::shared_ptr<const socket::ListenerConfig> config,
                                  socket::BlockingExecutor blocking) {
  while (true) {
    std::error_code ec;
    // redirect_error puts a failed accept into ec instead of throwing an exception that would end
    // the detached coroutine.
    auto peer = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // Aborted or closed means the server is shutting down; any other error is retried with the
      // next accept.
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      continue;
    }
    // Sessions run on the acceptor's executor, which is the same io_context the server's threads
    // run.
    socket::spawn_session(acceptor.get_executor(), socket::SessionStream(Variant(std::move(peer))),
                          repo, config, std::nullopt, blocking);
  }
}

// A test that waits for bytes the server never sends fails instead of
// hanging: a read gives up after five minutes.
int with_receive_timeout(int fd) {
  timeval limit{};
  limit.tv_sec = 300;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

}  // namespace

struct SessionServer::Serving {
  // The endpoint constructor opens, binds and listens, and port 0 lets the OS pick the port. The
  // Unix acceptor is only created here and is bound later, once the socket path is known.
  Serving(asio::io_context& io, int blocking_threads)
      : blocking(blocking_threads),
        tcp(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        unix(io) {}

  asio::thread_pool blocking;
  asio::ip::tcp::acceptor tcp;
  asio::local::stream_protocol::acceptor unix;
};

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vusk-session-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so pattern then holds the created directory's name; if
  // no directory can be made, the test binary aborts.
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of a destructor.
  std::filesystem::remove_all(path_, ignored);
}

std::shared_ptr<socket::ListenerConfig> make_config() {
  return std::make_shared<socket::ListenerConfig>(packet::Tai::now());
}

SessionServer::SessionServer(std::shared_ptr<repository::Repository> repo,
                             std::shared_ptr<const socket::ListenerConfig> config, int io_threads,
                             int blocking_threads)
    : SessionServer(std::make_unique<asio::io_context>(), nullptr, std::move(repo),
                    std::move(config), io_threads, blocking_threads) {}

SessionServer::SessionServer(asio::io_context& io, std::shared_ptr<repository::Repository> repo,
                             std::shared_ptr<const socket::ListenerConfig> config, int io_threads,
                             int blocking_threads)
    : SessionServer(nullptr, &io, std::move(repo), std::move(config), io_threads,
                    blocking_threads) {}

// Member order matters here: dir_ precedes unix_path_ and own_io_ precedes io_, so the directory
// and the owned context exist before they are used. With a caller's io, own_io_ stays null.
SessionServer::SessionServer(std::unique_ptr<asio::io_context> own, asio::io_context* io,
                             std::shared_ptr<repository::Repository> repo,
                             std::shared_ptr<const socket::ListenerConfig> config, int io_threads,
                             int blocking_threads)
    : own_io_(std::move(own)),
      io_(io ? *io : *own_io_),
      serving_(std::make_unique<Serving>(io_, blocking_threads)),
      unix_path_(dir_.path() + "/vusk.sock") {
  Serving& s = *serving_;
  // Reads back the port the OS chose for port 0.
  port_ = s.tcp.local_endpoint().port();
  s.unix.open();
  s.unix.bind(asio::local::stream_protocol::endpoint(unix_path_));
  s.unix.listen();
  // Both coroutines are queued before any thread runs io_, so they start as soon as a thread calls
  // run.
  asio::co_spawn(io_,
                 accept_loop<asio::ip::tcp::acceptor, socket::SessionStream::Tcp>(
                     s.tcp, repo, config, s.blocking.get_executor()),
                 asio::detached);
  asio::co_spawn(io_,
                 accept_loop<asio::local::stream_protocol::acceptor, socket::SessionStream::Unix>(
                     s.unix, repo, config, s.blocking.get_executor()),
                 asio::detached);
  // With io_threads at zero, no thread here runs io_.
  for (int i = 0; i < io_threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

SessionServer::~SessionServer() { stop(); }

void SessionServer::stop() {
  // stop makes every run() return even while accepts are pending; clearing threads_ lets the
  // destructor call stop again without joining any thread twice.
  io_.stop();
  for (std::thread& t : threads_) t.join();
  threads_.clear();
  serving_->blocking.join();
}

TestClient TestClient::tcp(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed connect aborts rather than returning a client without a connection.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return TestClient(with_receive_timeout(fd));
}

TestClient TestClient::unix_socket(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path keeps its last byte zero from the value-initialisation, so a path that is too long is
  // cut but stays terminated.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  return TestClient(with_receive_timeout(fd));
}

TestClient::TestClient(TestClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), pending_(std::move(other.pending_)) {}

TestClient::~TestClient() {
  if (fd_ >= 0) ::close(fd_);
}

void TestClient::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes writing to a closed peer fail with an error instead of raising SIGPIPE;
    // the loop resends whatever a partial send left.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;  // the server closed; the next read tells
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void TestClient::shutdown_write() { ::shutdown(fd_, SHUT_WR); }

Result<std::string> TestClient::read_reply() {
  // A fresh framer per call, so a half-read or failed earlier reply does not carry over.
  request::RequestFramer framer;
  char buffer[65536];
  while (true) {
    if (!pending_.empty()) {
      // Only the bytes the framer consumed are dropped: if pending_ holds a whole 40-byte reply
      // plus 10 bytes of the next one, those 10 stay for the next call.
      pending_.erase(0, framer.feed(pending_));
      if (framer.done()) return framer.take();
      if (framer.failed()) return fail("reply does not frame: {}", framer.error());
    }
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) return fail("connection closed");
    pending_.assign(buffer, static_cast<std::size_t>(n));
  }
}

Result<std::string> TestClient::read_exactly(std::size_t n) {
  char buffer[65536];
  while (pending_.size() < n) {
    // Asks for no more than is still needed, so bytes after the n-th stay in the socket; for n =
    // 100 with 30 pending, at most 70 are requested.
    const ssize_t got = ::recv(fd_, buffer, std::min(sizeof buffer, n - pending_.size()), 0);
    if (got <= 0) return fail("connection closed after {} bytes", pending_.size());
    pending_.append(buffer, static_cast<std::size_t>(got));
  }
  std::string out = pending_.substr(0, n);
  pending_.erase(0, n);
  return out;
}

std::string TestClient::read_to_eof() {
  // Leftover bytes from earlier reads come first; pending_ is cleared because a moved-from
  // string's contents are unspecified.
  std::string out = std::move(pending_);
  pending_.clear();
  char buffer[65536];
  while (true) {
    const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
    // A receive error or the five-minute timeout also ends the read and returns what has arrived.
    if (got <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(got));
  }
}

bool TestClient::at_eof() {
  if (!pending_.empty()) return false;
  char byte;
  // recv returns 0 only on an orderly close; until data, a close or the timeout arrives, it
  // blocks.
  return ::recv(fd_, &byte, 1, 0) == 0;
}

}  // namespace vusk::vuskd::testing
