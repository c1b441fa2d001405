/*
 * Gives the client blocking byte streams over a raw socket, a WebSocket or a quib stream, all
 * behind one read, write and flush interface. tcp_connect resolves a host and connects a TCP
 * socket. WsSyncStream::connect runs the HTTP upgrade on that socket, then wraps data in binary
 * frames and answers pings from inside read. SyncStream holds one of four alternatives in a
 * variant and sends each call to it by variant index. Indexes 0 and 3 go straight to the file
 * descriptor helpers. Short reads and writes pass through to callers; write_all is the loop that
 * insists on the whole buffer.
 */
#include "vusk/client/sync_stream.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "vusk/client/quib_stream.hpp"
#include "vusk/client/ws_frame.hpp"

namespace vusk::client {
namespace {

// Retries only on EINTR. A return of 0 means end of stream and reaches the caller as a successful
// count of zero; any other errno becomes an IoError.
IoResult<std::size_t> fd_read(int fd, std::span<std::uint8_t> out) {
  for (;;) {
    const ssize_t n = ::read(fd, out.data(), out.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return Unexpected(IoError::from_errno(errno));
  }
}

// MSG_NOSIGNAL makes a write to a peer that has closed fail with an error instead of raising
// SIGPIPE. The count may be short, so callers that need every byte use fd_write_all.
IoResult<std::size_t> fd_write(int fd, std::string_view bytes) {
  for (;;) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return Unexpected(IoError::from_errno(errno));
  }
}

IoResult<void> fd_write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    VUSK_ASSIGN_OR_RETURN(const std::size_t n, fd_write(fd, bytes));
    // A zero-byte send would make this loop run forever, so it is turned into a WriteZero error.
    if (n == 0) return Unexpected(IoError::make(IoKind::WriteZero, "failed to write whole buffer"));
    bytes.remove_prefix(n);
  }
  return {};
}

IoError invalid(std::string text) { return IoError::make(IoKind::InvalidData, std::move(text)); }

}  // namespace

// Tries each address that getaddrinfo returns, in order, until one connects. If none does, it
// returns the error from the last attempt, or the InvalidInput error if the list gave nothing to
// try. The address list is freed on both the success path and the failure path.
IoResult<UniqueFd> tcp_connect(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) return Unexpected(IoError::make(IoKind::Other, gai_strerror(rc)));
  IoError last = IoError::make(IoKind::InvalidInput, "could not resolve to any address");
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    // SOCK_CLOEXEC keeps the socket out of child processes. When socket() fails, its errno is
    // recorded and the loop moves on to the next address.
    UniqueFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
    if (!fd) {
      last = IoError::from_errno(errno);
      continue;
    }
    int rc2;
    // connect is retried for as long as a signal interrupts it.
    do {
      rc2 = ::connect(fd.get(), a->ai_addr, a->ai_addrlen);
    } while (rc2 != 0 && errno == EINTR);
    if (rc2 == 0) {
      // TCP_NODELAY turns off Nagle's algorithm, so small writes go out at once instead of waiting
      // to be combined.
      const int one = 1;
      ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ::freeaddrinfo(found);
      return fd;
    }
    last = IoError::from_errno(errno);
  }
  ::freeaddrinfo(found);
  return Unexpected(std::move(last));
}

IoResult<WsSyncStream> WsSyncStream::connect(const std::string& host, std::uint16_t port) {
  VUSK_ASSIGN_OR_RETURN(UniqueFd fd, tcp_connect(host, port));
  // A fresh random key goes into the upgrade request, and the response is later checked against
  // that same key.
  const std::string key = ws::make_key();
  VUSK_TRY(fd_write_all(fd.get(), vusk::ws::upgrade_request(host, port, key)));
  std::string head;
  head.reserve(1024);
  // The response head is read one byte at a time so that no byte past its end is taken from the
  // socket; those bytes belong to the frame stream that the returned WsSyncStream reads. Reading
  // stops when head_complete reports the end. It fails at EOF or once the head reaches
  // kMaxResponseHead bytes.
  for (;;) {
    std::uint8_t byte = 0;
    VUSK_ASSIGN_OR_RETURN(const std::size_t n, fd_read(fd.get(), std::span(&byte, 1)));
    if (n == 0) return Unexpected(IoError::make(IoKind::UnexpectedEof, "failed to fill whole buffer"));
    head.push_back(static_cast<char>(byte));
    if (vusk::ws::head_complete(head)) break;
    if (head.size() >= vusk::ws::kMaxResponseHead) return Unexpected(invalid("HTTP response too large"));
  }
  VUSK_TRY(ws::check_upgrade_response(head, key));
  return WsSyncStream(std::move(fd));
}

// Pulls events from the inbox until one gives a result: data bytes copied into out, an empty
// result, or the close error. A ping is answered with a masked pong sent as a control frame, and
// the loop goes on. NeedInput reads up to 4096 bytes from the socket into the inbox and loops
// again. End of stream on the socket returns 0, which callers take as EOF.
IoResult<std::size_t> WsSyncStream::read(std::span<std::uint8_t> out) {
  using Kind = vusk::ws::InboxEvent::Kind;
  for (;;) {
    auto event = inbox_.next(out);
    // An inbox error is reported as an InvalidData error about frame size.
    if (!event) return Unexpected(ws::frame_too_large(event.error()));
    switch (event->kind) {
      case Kind::Data: return event->count;
      case Kind::Empty: return std::size_t{0};
      case Kind::Close: return Unexpected(ws::closed());
      case Kind::Ping:
        VUSK_TRY(send(ws::frame_bytes_masked(ws::kOpPong, event->payload), true));
        break;
      case Kind::NeedInput: {
        std::uint8_t buf[4096];
        VUSK_ASSIGN_OR_RETURN(const std::size_t n, fd_read(fd_.get(), buf));
        if (n == 0) return std::size_t{0};
        inbox_.feed(std::string_view(reinterpret_cast<const char*>(buf), n));
        break;
      }
    }
  }
}

// Each call becomes one masked binary frame. The return value is the payload length, not the frame
// length, so the caller sees all of bytes taken once send succeeds.
IoResult<std::size_t> WsSyncStream::write(std::string_view bytes) {
  VUSK_TRY(send(ws::frame_bytes_masked(ws::kOpBinary, bytes), false));
  return bytes.size();
}

// Queues the frame as control or data, then writes until the outbox is empty, so frames queued by
// earlier calls go out too. Each write sends what next() hands out, and consume() advances by the
// count written, so a partial send resumes where it stopped. On any failure, including a zero-byte
// write, drop_unstarted_data is called before the error is returned.
IoResult<void> WsSyncStream::send(std::string frame, bool control) {
  if (control) {
    outbox_.push_control(std::move(frame));
  } else {
    outbox_.push_data(std::move(frame));
  }
  while (!outbox_.empty()) {
    auto n = fd_write(fd_.get(), outbox_.next());
    if (n && *n == 0) n = Unexpected(IoError::make(IoKind::WriteZero, "failed to write whole buffer"));
    if (!n) {
      outbox_.drop_unstarted_data();
      return Unexpected(std::move(n).error());
    }
    outbox_.consume(*n);
  }
  return {};
}

SyncStream::SyncStream(Variant v) : v_(std::move(v)) {}
SyncStream::SyncStream(SyncStream&&) noexcept = default;
SyncStream& SyncStream::operator=(SyncStream&&) noexcept = default;
SyncStream::~SyncStream() = default;

SyncStream SyncStream::tcp(UniqueFd fd) { return SyncStream(Variant(Fd{std::move(fd)})); }
SyncStream SyncStream::unix_socket(UniqueFd fd) { return SyncStream(Variant(Unix{std::move(fd)})); }
SyncStream SyncStream::ws(WsSyncStream stream) { return SyncStream(Variant(std::move(stream))); }
SyncStream SyncStream::quib(std::unique_ptr<QuibStream> stream) {
  return SyncStream(Variant(std::move(stream)));
}

// Index 1 holds the quib stream pointer, which the dispatch switches below also assume.
bool SyncStream::is_quib() const { return v_.index() == 1; }

// Dispatches on the variant index. The two descriptor alternatives read the socket directly; the
// quib and WebSocket streams use their own read.
IoResult<std::size_t> SyncStream::read(std::span<std::uint8_t> out) {
  switch (v_.index()) {
    case 0: return fd_read(std::get<0>(v_).fd.get(), out);
    case 1: return std::get<1>(v_)->read(out);
    case 2: return std::get<2>(v_).read(out);
    default: return fd_read(std::get<3>(v_).fd.get(), out);
  }
}

IoResult<std::size_t> SyncStream::write(std::string_view bytes) {
  switch (v_.index()) {
    case 0: return fd_write(std::get<0>(v_).fd.get(), bytes);
    case 1: return std::get<1>(v_)->write(bytes);
    case 2: return std::get<2>(v_).write(bytes);
    default: return fd_write(std::get<3>(v_).fd.get(), bytes);
  }
}

// Shuts down only the receive side of the underlying socket. The quib alternative has no
// descriptor here and is left alone, and a negative descriptor is skipped.
void SyncStream::shutdown_read() {
  int fd = -1;
  switch (v_.index()) {
    case 0: fd = std::get<0>(v_).fd.get(); break;
    case 1: return;
    case 2: fd = std::get<2>(v_).fd(); break;
    default: fd = std::get<3>(v_).fd.get(); break;
  }
  if (fd >= 0) ::shutdown(fd, SHUT_RD);
}

// Only the quib stream is handed a flush. The other alternatives write straight to the socket, or
// drain their outbox inside their own write, so for them this succeeds at once.
IoResult<void> SyncStream::flush() {
  if (v_.index() == 1) return std::get<1>(v_)->flush();
  return {};
}

// Calls write until every byte is taken. For a WebSocket stream, one write covers the whole
// buffer; a raw socket may need several rounds. A write that takes nothing fails as WriteZero
// rather than spinning.
IoResult<void> SyncStream::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    VUSK_ASSIGN_OR_RETURN(const std::size_t n, write(bytes));
    if (n == 0) return Unexpected(IoError::make(IoKind::WriteZero, "failed to write whole buffer"));
    bytes.remove_prefix(n);
  }
  return {};
}

}  // namespace vusk::client
