/*
 * Drives a client Connection synchronously on the caller's thread over one connected, non-blocking
 * UDP socket. connect builds the socket and the Connection, then blocks in drive until the
 * handshake completes, and keeps the greeting and session id. Every public call goes through
 * drive. drive loops over flush (write_datagram into the Sender, then send), timer handling
 * through expiry and handle_expiry, and receive_for (poll, then feed each received batch to
 * read_datagram). It stops when a caller's predicate holds or the connection closes.
 */
#include "vusk/quib/blocking_client.hpp"
#include "vusk/common/secret.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "chacha.hpp"
#include "udp_io.hpp"
#include "vusk/common/fail.hpp"

namespace vusk::quib {

// Steady-clock nanoseconds. Every Timestamp handed to the Connection comes from here, so its
// expiries and this file's waits share one monotonic scale.
Timestamp monotonic_now() {
  return static_cast<Timestamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::steady_clock::now().time_since_epoch())
                                    .count());
}

namespace {

detail::Receiver& receiver() {
  // One receive area per thread: the client is driven on its caller's.
  thread_local detail::Receiver r;
  return r;
}

}  // namespace

// The Connection is released before the descriptor is closed. The check skips close when socket()
// failed and stored its negative result.
BlockingClient::~BlockingClient() {
  conn_.reset();
  if (fd_ >= 0) ::close(fd_);
}

// Returns only after the handshake completes. Any earlier failure returns an error, and the partly
// built client is destroyed through its unique_ptr.
Result<std::unique_ptr<BlockingClient>> BlockingClient::connect(const std::string& host,
                                                                std::uint16_t port,
                                                                const ClientOptions& options) {
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  if (inet_pton(AF_INET, host.c_str(), &remote.sin_addr) != 1)
    return fail("not an IPv4 address: {}", host);
  std::unique_ptr<BlockingClient> c(new BlockingClient());
  c->sender_ = std::make_unique<detail::Sender>();
  // Non-blocking, because waiting happens in poll and each receive drains until it gets an empty
  // batch.
  c->fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (c->fd_ < 0) return fail("socket: {}", std::strerror(errno));
  sockaddr_in any{};
  any.sin_family = AF_INET;
  // Binding to port 0 lets the kernel choose the local port. Connecting fixes the peer, so sends
  // need no destination and only that peer's datagrams are delivered.
  if (::bind(c->fd_, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 ||
      ::connect(c->fd_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0)
    return fail("bind/connect: {}", std::strerror(errno));
  detail::tune_socket(c->fd_);
  sockaddr_storage local{};
  socklen_t local_len = sizeof local;
  ::getsockname(c->fd_, reinterpret_cast<sockaddr*>(&local), &local_len);
  // The kernel-chosen local address is read back, so the path given to the Connection matches the
  // one incoming datagrams arrive on.
  c->path_.local = Address::of(reinterpret_cast<sockaddr*>(&local), local_len);
  c->path_.remote = Address::of(reinterpret_cast<sockaddr*>(&remote), sizeof remote);

  // A fresh random key for each client, from which the Connection makes stateless reset tokens.
  // The local array is wiped once the key object has been constructed from it.
  Bytes32 reset_secret;
  detail::random_bytes(reset_secret);
  auto reset_key = std::make_shared<const VuskHmacKey>(reset_secret);
  wipe_memory(reset_secret.data(), reset_secret.size());
  VUSK_ASSIGN_OR_RETURN(
      c->conn_, Connection::client(c->path_, std::make_shared<const VuskClientConfig>(), reset_key,
                                   options.transport, monotonic_now(), as_bytes(options.token)));
  Connection& conn = *c->conn_;
  // Blocks until handshake_completed reports true, or fails if the connection closes first.
  VUSK_TRY(c->drive([&] { return conn.handshake_completed(); }));
  auto data = conn.session().handshake_data();
  if (!data) return fail("no handshake data");
  c->greeting_ = std::move(*data);
  auto id = quib::session_id(conn.session());
  if (!id) return fail("session-id derivation failed");
  c->session_id_ = std::move(*id);
  return c;
}

Result<void> BlockingClient::flush() {
  const Timestamp now = monotonic_now();
  const Address connected;  // the socket is connected: no destination
  for (;;) {
    // Packs datagrams until the Connection has nothing more to send right now (write_datagram
    // returns 0). Each one is committed to the Sender, and the final flush pushes out whatever is
    // still batched.
    const std::size_t n = conn_->write_datagram(sender_->room(), now);
    if (n == 0) break;
    sender_->commit(n, fd_, connected);
  }
  sender_->flush(fd_, connected);
  return {};
}

Result<void> BlockingClient::receive_for(Timestamp wait) {
  pollfd p{fd_, POLLIN, 0};
  // Rounds up to whole milliseconds plus one, capped at 30 s, and UINT64_MAX blocks indefinitely.
  // A wait of 2.5 ms gives 2 + 1 = 3 ms, and a wait of 0 still polls for 1 ms.
  const int timeout_ms =
      wait == UINT64_MAX ? -1 : static_cast<int>(std::min<Timestamp>(wait / kMillisecond + 1, 30000));
  // EINTR counts as an early wakeup; the receive loop below then finds whatever is there.
  if (::poll(&p, 1, timeout_ms) < 0 && errno != EINTR)
    return fail("poll: {}", std::strerror(errno));
  // At most 16 batches, so a busy peer cannot keep this call from returning to drive's timer and
  // predicate checks.
  for (int round = 0; round < 16; ++round) {
    int error = 0;
    auto batch = receiver().receive(fd_, error);
    // On a connected UDP socket, ECONNREFUSED reports an ICMP error for an earlier send. It is not
    // treated as fatal, so the batch is still processed.
    if (error != 0 && error != ECONNREFUSED) return fail("recv: {}", std::strerror(error));
    if (batch.empty()) break;
    const Timestamp now = monotonic_now();
    for (const auto& d : batch) conn_->read_datagram(d.data, path_, now);
    VUSK_TRY(flush());
  }
  return {};
}

// Order matters. flush first, so anything the caller queued goes out; then discard events, since
// this client polls state instead; then check the predicate, the closure and the time budget; then
// run due timers; and only then sleep until the next expiry or the end of the budget. When
// max_wait runs out it returns success without the predicate holding.
Result<void> BlockingClient::drive(const std::function<bool()>& done, Timestamp max_wait) {
  const Timestamp start = monotonic_now();
  for (;;) {
    VUSK_TRY(flush());
    (void)conn_->take_events();
    if (done()) return {};
    if (conn_->closed()) {
      VUSK_TRY(flush());  // the close packet, if any
      return fail("connection lost: {}", conn_->error_text());
    }
    Timestamp now = monotonic_now();
    if (max_wait != UINT64_MAX && now - start >= max_wait) return {};
    const Timestamp expiry = conn_->expiry();
    // A timer already due is handled and the loop restarts without sleeping, so whatever it
    // produced is flushed at once.
    if (expiry <= now) {
      conn_->handle_expiry(now);
      continue;
    }
    // With no timer set it still wakes within 30 s. If the expiry is 40 ms ahead and 10 ms of
    // budget remain, the wait is 10 ms.
    Timestamp wait = expiry == UINT64_MAX ? 30 * kSecond : expiry - now;
    if (max_wait != UINT64_MAX) wait = std::min(wait, start + max_wait - now);
    VUSK_TRY(receive_for(wait));
  }
}

Result<std::int64_t> BlockingClient::open_stream() {
  // Waits for the server's stream credit when it is used up.
  VUSK_TRY(drive([&] { return conn_->streams_left() > 0; }));
  return conn_->open_bidi_stream();
}

// Blocks until all of data sits in the Connection's send buffer, driving the connection while the
// buffer limit leaves no room. It does not wait for the peer to receive the data. A peer's
// stop-sending ends the call with an error even if part of the data was buffered.
Result<void> BlockingClient::write(std::int64_t stream, ByteSpan data) {
  while (!data.empty()) {
    const std::size_t n = conn_->write(stream, data);
    data = data.subspan(n);
    // drive runs only when bytes remain or none were taken; a write accepted in full goes straight
    // to the final flush.
    if (conn_->failed(stream)) return fail("stream {} stopped by the peer", stream);
    if (n == 0 || !data.empty())
      VUSK_TRY(drive([&] { return conn_->writable(stream) > 0 || conn_->failed(stream); }));
  }
  return flush();
}

// The FIN goes out with this flush, or later once earlier stream data has been sent.
Result<void> BlockingClient::finish(std::int64_t stream) {
  conn_->finish(stream);
  return flush();
}

// Blocks until there is data, a clean end or a peer reset. It returns 0 only at a clean end.
// Buffered data is returned even after a reset, and the error shows on the call after that data is
// drained.
Result<std::size_t> BlockingClient::read(std::int64_t stream, std::span<std::uint8_t> out) {
  VUSK_TRY(drive([&] {
    return conn_->readable(stream) > 0 || conn_->at_end(stream) || conn_->failed(stream);
  }));
  if (conn_->readable(stream) == 0 && conn_->failed(stream))
    return fail("stream {} reset by the peer", stream);
  const std::size_t n = conn_->read(stream, out);
  // The flush carries the flow-control credit that Connection::read granted without waiting for
  // the next drive.
  VUSK_TRY(flush());
  return n;
}

// Reads 64 KiB at a time until read returns 0 at the end of the stream. A reset partway through
// returns the error and drops what was gathered.
Result<std::string> BlockingClient::read_to_end(std::int64_t stream) {
  std::string all;
  std::vector<std::uint8_t> buf(64 * 1024);
  for (;;) {
    VUSK_ASSIGN_OR_RETURN(const std::size_t n, read(stream, buf));
    if (n == 0) return all;
    all.append(reinterpret_cast<const char*>(buf.data()), n);
  }
}

}  // namespace vusk::quib
