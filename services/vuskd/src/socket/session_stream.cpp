/*
 * Carries out each SessionStream operation by picking its branch from the variant of TCP, Unix,
 * WebSocket and QUIB streams. The byte streams (TCP, Unix) use asio reads and gathered writes,
 * plain non-blocking recv, send and sendmsg calls for the ready variants, and send stored packets
 * as head plus held bytes followed by the file through sendfile, or through pread when the file
 * system refuses. WebSocket and QUIB go through their own read_some and write_all, so each write
 * leaves as whole frames, and the ready calls always answer would_block for them. Errors come back
 * in the caller's error_code, through redirect_error, not as exceptions.
 */
#include "socket/session_stream.hpp"

#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <type_traits>
#include <vector>

namespace vusk::vuskd::socket {
namespace {

// Sends `size` bytes of `fd` from its start: by sendfile, waiting whenever
// the socket is full, or, where the file system cannot do that, through a
// small buffer. A file shorter than `size` ends it with an I/O error.
template <typename Socket>
asio::awaitable<void> send_file(Socket& socket, int fd, std::uint64_t size, std::error_code& ec) {
  // With the socket non-blocking, sendfile returns EAGAIN instead of stalling the thread, and the
  // wait goes through async_wait on the event loop. The flag stays set after the send.
  socket.native_non_blocking(true, ec);
  if (ec) co_return;
  off_t offset = 0;
  bool copy = false;
  // sendfile moves `offset` forward itself, which is why a positive result just loops without
  // adding `n`.
  while (!copy && static_cast<std::uint64_t>(offset) < size) {
    const auto want = static_cast<std::size_t>(
        std::min<std::uint64_t>(size - static_cast<std::uint64_t>(offset), 1u << 30));
    const ssize_t n = ::sendfile(socket.native_handle(), fd, &offset, want);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      co_await socket.async_wait(Socket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      continue;
    }
    // The switch to copying is taken only while nothing has gone by sendfile yet. After that, the
    // same errno ends the send with that error.
    if (n < 0 && (errno == EINVAL || errno == ENOSYS) && offset == 0) {
      copy = true;
      continue;
    }
    // A return of 0 with bytes still owed means the file ended before `size`.
    ec = n == 0 ? std::make_error_code(std::errc::io_error) : std::error_code(errno, std::system_category());
    co_return;
  }
  if (!copy) co_return;
  // 256 << 10 is 262144 bytes, one buffer reused for every piece.
  constexpr std::size_t kPiece = 256 << 10;
  const repository::HeldMemory piece = repository::PacketBody::uninitialised(kPiece);
  while (static_cast<std::uint64_t>(offset) < size) {
    const auto want = static_cast<std::size_t>(
        std::min<std::uint64_t>(kPiece, size - static_cast<std::uint64_t>(offset)));
    // pread reads at `offset` and leaves the descriptor's own file position alone.
    const ssize_t n = ::pread(fd, piece.get(), want, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ec = n == 0 ? std::make_error_code(std::errc::io_error) : std::error_code(errno, std::system_category());
      co_return;
    }
    // async_write sends all `n` bytes before the next pread reuses the buffer.
    co_await asio::async_write(socket, asio::buffer(piece.get(), static_cast<std::size_t>(n)),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    offset += n;
  }
}

// The head and the held bytes leave in one gathered write. The file part follows only when the
// body has a file and the first write succeeded.
template <typename Socket>
asio::awaitable<void> send_packet(Socket& socket, const repository::PacketBody& body,
                                  std::error_code& ec) {
  const std::array<asio::const_buffer, 2> memory{asio::buffer(body.head),
                                                 asio::buffer(body.held_bytes())};
  co_await asio::async_write(socket, memory, asio::redirect_error(asio::use_awaitable, ec));
  if (ec || !body.file) co_return;
  co_await send_file(socket, body.file.get(), body.file_size, ec);
}

}  // namespace

// A failure to set TCP_NODELAY is ignored, and the socket is used as it is.
SessionStream::SessionStream(Tcp socket) : stream_(std::move(socket)) {
  std::error_code ignored;
  std::get<Tcp>(stream_).set_option(asio::ip::tcp::no_delay(true), ignored);
}

// Both lambda branches return an awaitable of std::size_t, as std::visit requires. WebSocket and
// QUIB take `ec` in their own read_some, while the sockets get it through redirect_error.
asio::awaitable<std::size_t> SessionStream::read_some(asio::mutable_buffer buffer,
                                                      std::error_code& ec) {
  co_return co_await std::visit(
      [&](auto& s) {
        if constexpr (std::is_same_v<std::decay_t<decltype(s)>, Ws> ||
                      std::is_same_v<std::decay_t<decltype(s)>, Quib>) {
          return s.read_some(buffer, ec);
        } else {
          return s.async_read_some(buffer, asio::redirect_error(asio::use_awaitable, ec));
        }
      },
      stream_);
}

namespace {

// The descriptor of a byte stream, or -1 for one that frames its bytes.
int byte_stream_fd(std::variant<SessionStream::Tcp, SessionStream::Unix, SessionStream::Ws,
                                SessionStream::Quib>& stream) {
  // A WebSocket also sits on a TCP socket, yet it yields -1: reading it raw would skip its
  // framing.
  if (auto* tcp = std::get_if<SessionStream::Tcp>(&stream)) return tcp->native_handle();
  if (auto* unix_socket = std::get_if<SessionStream::Unix>(&stream)) {
    return unix_socket->native_handle();
  }
  return -1;
}

// A failed call's errno as the error a would-be asynchronous call gives.
std::error_code nonblocking_error(int error) {
  // EINTR counts as would_block too, so the caller waits and retries instead of failing.
  if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) return asio::error::would_block;
  return std::error_code(error, asio::error::get_system_category());
}

}  // namespace

std::size_t SessionStream::read_ready(asio::mutable_buffer buffer, std::error_code& ec) {
  const int fd = byte_stream_fd(stream_);
  // An empty buffer gives would_block, because a recv of zero bytes returns 0 and would read as
  // end of stream.
  if (fd < 0 || buffer.size() == 0) {
    ec = asio::error::would_block;
    return 0;
  }
  // MSG_DONTWAIT keeps this one call from blocking, whatever mode the socket is in.
  const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
  if (n > 0) {
    ec.clear();
    return static_cast<std::size_t>(n);
  }
  ec = n == 0 ? std::error_code(asio::error::eof) : nonblocking_error(errno);
  return 0;
}

std::size_t SessionStream::write_ready(asio::const_buffer buffer, std::error_code& ec) {
  const int fd = byte_stream_fd(stream_);
  if (fd < 0 || buffer.size() == 0) {
    ec = asio::error::would_block;
    return 0;
  }
  // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE.
  const ssize_t n = ::send(fd, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n > 0) {
    ec.clear();
    return static_cast<std::size_t>(n);
  }
  // Zero bytes taken for a non-empty buffer counts as a full socket.
  ec = n == 0 ? std::error_code(asio::error::would_block) : nonblocking_error(errno);
  return 0;
}

std::size_t SessionStream::write_ready(std::span<const asio::const_buffer> buffers,
                                       std::error_code& ec) {
  const int fd = byte_stream_fd(stream_);
  // Up to four non-empty pieces are gathered. Empty ones are skipped and do not count, and a fifth
  // answers would_block so the caller takes the awaiting path.
  std::array<iovec, 4> pieces{};
  std::size_t count = 0;
  for (const asio::const_buffer& b : buffers) {
    if (b.size() == 0) continue;
    if (count == pieces.size()) {
      ec = asio::error::would_block;  // more than a reply has: not offered
      return 0;
    }
    pieces[count++] = iovec{const_cast<void*>(b.data()), b.size()};
  }
  // The descriptor is checked after the loop, so WebSocket and QUIB end here with would_block too.
  if (fd < 0 || count == 0) {
    ec = asio::error::would_block;
    return 0;
  }
  msghdr message{};
  message.msg_iov = pieces.data();
  message.msg_iovlen = count;
  // sendmsg may take only a prefix that stops inside a piece. The caller resumes from the returned
  // total.
  const ssize_t n = ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n > 0) {
    ec.clear();
    return static_cast<std::size_t>(n);
  }
  ec = n == 0 ? std::error_code(asio::error::would_block) : nonblocking_error(errno);
  return 0;
}

asio::awaitable<void> SessionStream::write_all(std::string_view bytes, std::error_code& ec) {
  const auto buffer = asio::buffer(bytes.data(), bytes.size());
  if (Ws* ws = std::get_if<Ws>(&stream_)) {
    co_await ws->write_all(bytes, ec);
  } else if (Quib* quib = std::get_if<Quib>(&stream_)) {
    co_await quib->write_all(bytes, ec);
  } else if (Tcp* tcp = std::get_if<Tcp>(&stream_)) {
    // async_write keeps writing until every byte is out or an error comes.
    co_await asio::async_write(*tcp, buffer, asio::redirect_error(asio::use_awaitable, ec));
  } else {
    co_await asio::async_write(std::get<Unix>(stream_), buffer,
                               asio::redirect_error(asio::use_awaitable, ec));
  }
}

// For framing transports each piece is a write_all of its own, so the pieces are framed apart. The
// first error stops the loop, and later pieces are not sent.
asio::awaitable<void> SessionStream::write_each(std::span<const std::string> pieces,
                                                std::error_code& ec) {
  if (std::holds_alternative<Ws>(stream_) || std::holds_alternative<Quib>(stream_)) {
    for (const std::string& piece : pieces) {
      co_await write_all(piece, ec);
      if (ec) co_return;
    }
    co_return;
  }
  // The buffers point into the caller's strings, which must stay alive until the write completes.
  std::vector<asio::const_buffer> buffers;
  buffers.reserve(pieces.size());
  for (const std::string& piece : pieces) buffers.push_back(asio::buffer(piece));
  if (Tcp* tcp = std::get_if<Tcp>(&stream_)) {
    co_await asio::async_write(*tcp, buffers, asio::redirect_error(asio::use_awaitable, ec));
  } else {
    co_await asio::async_write(std::get<Unix>(stream_), buffers,
                               asio::redirect_error(asio::use_awaitable, ec));
  }
}

// Framing transports need the packet as contiguous bytes. When the conversion gives none, the
// result is io_error and nothing is written.
asio::awaitable<void> SessionStream::write_packet(repository::PacketBody body,
                                                  std::error_code& ec) {
  if (Tcp* tcp = std::get_if<Tcp>(&stream_)) {
    co_await send_packet(*tcp, body, ec);
  } else if (Unix* unix_socket = std::get_if<Unix>(&stream_)) {
    co_await send_packet(*unix_socket, body, ec);
  } else {
    auto bytes = repository::packet_body_bytes(std::move(body));
    if (!bytes) {
      ec = std::make_error_code(std::errc::io_error);
      co_return;
    }
    co_await write_all(*bytes, ec);
  }
}

// On TCP or Unix the count may be smaller than the buffer. WebSocket and QUIB report all or, on
// error, 0.
asio::awaitable<std::size_t> SessionStream::write_some(asio::const_buffer buffer,
                                                       std::error_code& ec) {
  // WebSocket and QUIB frame what they are given, so they take it whole.
  if (Ws* ws = std::get_if<Ws>(&stream_)) {
    co_await ws->write_all({static_cast<const char*>(buffer.data()), buffer.size()}, ec);
    co_return ec ? 0 : buffer.size();
  }
  if (Quib* quib = std::get_if<Quib>(&stream_)) {
    co_await quib->write_all({static_cast<const char*>(buffer.data()), buffer.size()}, ec);
    co_return ec ? 0 : buffer.size();
  }
  if (Tcp* tcp = std::get_if<Tcp>(&stream_)) {
    co_return co_await tcp->async_write_some(buffer,
                                             asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return co_await std::get<Unix>(stream_).async_write_some(
      buffer, asio::redirect_error(asio::use_awaitable, ec));
}

// Socket cancel errors are ignored, so cancelling a socket that is already closed is harmless.
void SessionStream::cancel() {
  std::visit(
      [](auto& s) {
        if constexpr (std::is_same_v<std::decay_t<decltype(s)>, Ws> ||
                      std::is_same_v<std::decay_t<decltype(s)>, Quib>) {
          s.cancel();
        } else {
          std::error_code ignored;
          s.cancel(ignored);
        }
      },
      stream_);
}

// The shutdown error is ignored, for example when the peer is already gone.
void SessionStream::shutdown_write() {
  std::visit(
      [](auto& s) {
        if constexpr (std::is_same_v<std::decay_t<decltype(s)>, Ws> ||
                      std::is_same_v<std::decay_t<decltype(s)>, Quib>) {
          s.shutdown_write();
        } else {
          std::error_code ignored;
          s.shutdown(asio::socket_base::shutdown_send, ignored);
        }
      },
      stream_);
}

std::string SessionStream::peer_addr_string() const {
  if (const Quib* quib = std::get_if<Quib>(&stream_)) return quib->peer();
  const Tcp* tcp = std::get_if<Tcp>(&stream_);
  if (const Ws* ws = std::get_if<Ws>(&stream_)) tcp = &ws->socket();
  if (tcp != nullptr) {
    std::error_code ec;
    const auto peer = tcp->remote_endpoint(ec);
    if (ec) return "unknown";
    if (peer.address().is_v6()) return fmt::format("[{}]:{}", peer.address().to_string(), peer.port());
    return fmt::format("{}:{}", peer.address().to_string(), peer.port());
  }
  return "unix";
}

}  // namespace vusk::vuskd::socket
