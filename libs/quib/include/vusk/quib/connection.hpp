#pragma once
// One QUIB connection: ngtcp2's QUIC state machine with VuskSession in the
// place of TLS. Sans-I/O: it takes datagrams and the time, and gives
// datagrams, timer deadlines and events; the endpoints own sockets and
// clocks. One thread (or strand) drives a connection.
//
// Streams: sent bytes stay buffered until the peer acknowledges them (the
// transport keeps only pointers); received bytes stay buffered until the
// application reads them, and the flow-control windows grow only as it
// does, so a stream that is never read holds at most its window.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <ngtcp2/ngtcp2.h>
#include <sys/socket.h>

#include "vusk/common/bytes.hpp"
#include "vusk/common/result.hpp"
#include "vusk/quib/keys.hpp"
#include "vusk/quib/session.hpp"

namespace vusk::quib {

// Nanoseconds on a monotonic clock, as ngtcp2 counts them.
using Timestamp = std::uint64_t;
inline constexpr Timestamp kMillisecond = 1'000'000;
inline constexpr Timestamp kSecond = 1'000'000'000;
inline constexpr std::size_t kCidLen = 16;

struct TransportSettings {
  Timestamp idle_timeout = 30 * kSecond;
  std::uint64_t max_streams_bidi = 100;
  std::uint64_t stream_window = 1 << 20;
  std::uint64_t connection_window = 16 << 20;
  // Unacknowledged bytes a stream buffers for sending before write()
  // accepts no more.
  std::size_t send_buffer_limit = 2 << 20;
  // No limit by default beyond the idle time-out.
  Timestamp handshake_timeout = UINT64_MAX;
};

// A socket address as the endpoints hand it over.
struct Address {
  sockaddr_storage storage{};
  socklen_t len = 0;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
  static Address of(const sockaddr* addr, socklen_t len);
  // Family, address and port bytes: what a token is bound to.
  std::string identity() const;
};

struct Path {
  Address local;
  Address remote;
};

enum class EventKind {
  HandshakeCompleted,
  StreamOpened,     // by the peer
  StreamReadable,   // data or end of stream arrived
  StreamWritable,   // buffer space or peer credit came back
  StreamClosed,
  ConnectionIdNew,  // server endpoints route it to this connection
  ConnectionIdRetired,
  StreamsAvailable, // the peer allowed more streams
};

struct Event {
  EventKind kind;
  std::int64_t stream = -1;
  std::string cid;  // for the connection-id events
};

class Connection {
 public:
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // A client connection to `path.remote`. `token` is sent in the first
  // Initial when given.
  static Result<std::unique_ptr<Connection>> client(
      const Path& path, std::shared_ptr<const VuskClientConfig> config,
      std::shared_ptr<const VuskHmacKey> reset_key, const TransportSettings& settings,
      Timestamp now, ByteSpan token = {});

  // A server connection for the client Initial `hd`. `original_dcid` is
  // set when the Initial carried a valid Retry token naming it.
  static Result<std::unique_ptr<Connection>> server(
      const ngtcp2_pkt_hd& hd, const Path& path, std::shared_ptr<const VuskServerConfig> config,
      std::shared_ptr<const VuskHmacKey> reset_key, const TransportSettings& settings,
      Timestamp now, std::optional<std::string> original_dcid);

  // Feeds one received datagram. A failure closes the connection (see
  // closed()); the close packet, if any, comes out of write_datagram.
  void read_datagram(ByteSpan data, const Path& path, Timestamp now);

  // Writes the next datagram into `out` and returns its size; 0 when there
  // is nothing to send now. `out` should hold 16384 bytes, the largest
  // datagram path MTU discovery may reach.
  std::size_t write_datagram(std::span<std::uint8_t> out, Timestamp now);

  // The next timer deadline (UINT64_MAX: none) and its handling.
  Timestamp expiry() const;
  void handle_expiry(Timestamp now);

  std::vector<Event> take_events();

  bool handshake_completed() const;
  // True once the connection is over (closed, drained, timed out, reset):
  // it sends nothing more except a pending close packet.
  bool closed() const { return closed_; }
  // True when the endpoint may forget the connection.
  bool finished(Timestamp now) const;
  // Why the connection ended, for messages.
  const std::string& error_text() const { return error_text_; }
  bool stateless_reset_received() const { return stateless_reset_; }

  // Closes with an application error code; the close packet comes out of
  // write_datagram.
  void close(std::uint64_t app_error, Timestamp now);
  // Ends the connection without a word to the peer, for `reason`; the
  // endpoint may forget it at once.
  void abandon(std::string reason);

  // Present from the start on a client, from the client hello on a server.
  const VuskSession& session() const { return *session_; }
  bool has_session() const { return session_ != nullptr; }
  std::string scid() const;
  // The peer's address as last seen.
  const Address& remote() const { return path_.remote; }
  std::string original_dcid() const;
  std::size_t retries_received() const { return retries_; }
  std::size_t key_updates() const { return key_updates_; }
  // Congestion window, slow-start threshold and smoothed RTT, for logs.
  std::string stats() const;
  // Starts a 1-RTT key update; false when the transport refuses (an
  // update in flight, or too soon after the last).
  bool initiate_key_update(Timestamp now);

  // Streams.
  Result<std::int64_t> open_bidi_stream();
  // How many more streams the peer lets this side open now.
  std::uint64_t streams_left() const;
  // Buffers up to the send-buffer limit and returns the count accepted.
  std::size_t write(std::int64_t stream, ByteSpan data);
  std::size_t writable(std::int64_t stream) const;
  // Ends the stream's sending side once its buffered bytes are out.
  void finish(std::int64_t stream);
  // Copies buffered bytes out and grows the windows by as much.
  std::size_t read(std::int64_t stream, std::span<std::uint8_t> out);
  std::size_t readable(std::int64_t stream) const;
  // True once every byte up to the peer's end of stream has been read.
  bool at_end(std::int64_t stream) const;
  // True when the peer reset the stream or stopped reading it.
  bool failed(std::int64_t stream) const;
  bool unsent(std::int64_t stream) const;
  std::size_t stream_count() const { return streams_.size(); }

  struct Stream;
  struct Callbacks;

 private:
  Connection(std::shared_ptr<const VuskHmacKey> reset_key, const TransportSettings& settings);
  Stream* find(std::int64_t id);
  const Stream* find(std::int64_t id) const;
  Stream& ensure(std::int64_t id);
  void maybe_forget(std::int64_t id);
  void fail_with(int liberr);
  std::size_t write_close(std::span<std::uint8_t> out, Timestamp now);

  // Handshake glue.
  int install_initial(ByteSpan dcid, bool vneg, std::uint32_t version);
  int on_crypto_data(ngtcp2_encryption_level level, ByteSpan data);
  int drive_handshake();
  int fail_handshake(TransportError error);

  ngtcp2_conn* conn_ = nullptr;
  std::unique_ptr<VuskSession> session_;
  std::shared_ptr<const VuskServerConfig> server_config_;
  std::shared_ptr<const VuskHmacKey> reset_key_;
  TransportSettings settings_;
  Path path_;
  std::deque<std::string> crypto_data_;  // submitted bytes live until the connection ends
  std::string hello_buffer_;
  bool handshake_keys_installed_ = false;
  bool handshake_marked_complete_ = false;
  Bytes32 rx_hp_1rtt_{};
  Bytes32 tx_hp_1rtt_{};
  std::map<std::int64_t, std::unique_ptr<Stream>> streams_;
  std::deque<std::int64_t> send_queue_;
  std::vector<Event> events_;
  ngtcp2_ccerr ccerr_{};
  std::string ccerr_reason_;
  bool have_ccerr_ = false;
  bool closed_ = false;
  bool close_sent_ = false;
  bool stateless_reset_ = false;
  Timestamp closed_at_ = 0;
  Timestamp linger_ = 0;
  std::string error_text_;
  std::size_t retries_ = 0;
  std::size_t key_updates_ = 0;
};

}  // namespace vusk::quib
