/*
 * Adapts ngtcp2 to a custom handshake session and to per-stream buffers, behind a pull-style API
 * that callers drive with datagrams and timestamps. read_datagram and handle_expiry feed the
 * transport. Its callbacks, gathered in Callbacks, install keys, pass Initial and Handshake bytes
 * to the session, fill receive buffers and queue Events. write_datagram drains a round-robin queue
 * of streams into packets, from chunked send buffers whose memory stays in place until
 * acknowledged. Reads return flow-control credit as bytes are consumed, and streams that are done
 * are forgotten. After closing, expiry, write_datagram and finished switch to close-packet and
 * linger handling.
 */
#include "vusk/quib/connection.hpp"
#include "vusk/common/secret.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include <netinet/in.h>
#include <openssl/rand.h>

#include "chacha.hpp"
#include "ecdh.hpp"
#include "transport_crypto.hpp"
#include "vusk/common/fail.hpp"
#include "vusk/quib/hello_framing.hpp"

namespace vusk::quib {

using detail::crypto_ctx;
using detail::make_aead_ctx;
using detail::make_hp_ctx;

// Copies at most sizeof storage bytes, so an oversized length is truncated rather than
// overrunning.
Address Address::of(const sockaddr* addr, socklen_t len) {
  Address a;
  len = std::min<socklen_t>(len, sizeof a.storage);
  std::memcpy(&a.storage, addr, len);
  a.len = len;
  return a;
}

// A byte key made of a family tag followed by the raw network-order address and port. An IPv4
// address gives '4', four address bytes and two port bytes, seven in all. Other families yield an
// empty string.
std::string Address::identity() const {
  std::string out;
  if (storage.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&storage);
    out.push_back('4');
    out.append(reinterpret_cast<const char*>(&in->sin_addr), 4);
    out.append(reinterpret_cast<const char*>(&in->sin_port), 2);
  } else if (storage.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&storage);
    out.push_back('6');
    out.append(reinterpret_cast<const char*>(&in6->sin6_addr), 16);
    out.append(reinterpret_cast<const char*>(&in6->sin6_port), 2);
  }
  return out;
}

// Sent bytes live in fixed chunks, so the pointers ngtcp2 keeps for
// retransmission stay valid while more bytes are appended.
struct Connection::Stream {
  static constexpr std::size_t kChunk = 64 * 1024;
  // A new buffer's first chunk fits its first write within 4–64 KiB; later chunks are 64 KiB.
  static constexpr std::size_t kFirstChunk = 4 * 1024;
  // A fixed allocation filled from the front; bytes never move once written.
  struct Chunk {
    explicit Chunk(std::size_t capacity) : bytes(new std::uint8_t[capacity]), cap(capacity) {}
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t cap;
    std::size_t used = 0;
  };
  std::int64_t id = -1;
  std::deque<Chunk> send;
  std::uint64_t send_base = 0;  // stream offset of send.front().bytes[0]
  std::uint64_t send_end = 0;   // offset after the last buffered byte
  std::uint64_t sent = 0;       // offset handed to the transport
  // Highest acknowledged offset. Chunks wholly below it can be freed.
  std::uint64_t acked = 0;
  bool fin_wanted = false;
  bool fin_sent = false;
  // Set when the transport refused this stream for lack of credit; extend_max_stream_data clears
  // it.
  bool write_blocked = false;
  // True while the id is in send_queue_, so it is queued only once.
  bool queued = false;

  // Received bytes not yet read start at recv_pos; read compacts this string.
  std::string recv;
  std::size_t recv_pos = 0;
  bool recv_fin = false;
  // Set by a peer reset or stop-sending.
  bool peer_failed = false;
  // Set when the transport closed the stream; the entry goes once its data has been read.
  bool transport_closed = false;

  // Counts both unsent and in-flight bytes, everything held until acknowledged; writable compares
  // it with send_buffer_limit.
  std::size_t buffered_send() const { return static_cast<std::size_t>(send_end - acked); }

  // A first write of 1 KiB allocates a 4 KiB chunk. A first write of 100 KiB allocates 64 KiB,
  // fills it, then adds a 64 KiB chunk for the remaining 36 KiB. The clamp applies whenever the
  // deque is empty, including after ack_to has freed every chunk.
  void append(ByteSpan data) {
    while (!data.empty()) {
      // Small replies stay small; bulk data goes in 64 KiB pieces.
      if (send.empty() || send.back().used == send.back().cap)
        send.emplace_back(send.empty() ? std::clamp(data.size(), kFirstChunk, kChunk) : kChunk);
      Chunk& c = send.back();
      const std::size_t n = std::min(data.size(), c.cap - c.used);
      std::memcpy(c.bytes.get() + c.used, data.data(), n);
      c.used += n;
      send_end += n;
      data = data.subspan(n);
    }
  }

  // Up to `max` vectors of unsent bytes, from `sent` on.
  std::size_t unsent_vecs(ngtcp2_vec* vecs, std::size_t max) const {
    std::size_t n = 0;
    // Chunks wholly below sent are skipped, and the chunk holding sent contributes from that
    // offset. With chunks of 4096 and 65536 bytes at send_base 0 and sent 5000, the result is one
    // vector of 64632 bytes starting 904 bytes into the second chunk.
    std::uint64_t chunk_start = send_base;
    for (const Chunk& c : send) {
      if (n == max) break;
      const std::uint64_t chunk_end = chunk_start + c.used;
      if (chunk_end > sent) {
        const std::size_t from = sent > chunk_start ? static_cast<std::size_t>(sent - chunk_start) : 0;
        vecs[n].base = c.bytes.get() + from;
        vecs[n].len = c.used - from;
        ++n;
      }
      chunk_start = chunk_end;
    }
    return n;
  }

  // Frees front chunks that lie wholly below acked. A partly filled chunk stays while it is the
  // only one, so append keeps filling it instead of allocating; a full chunk can go even when it
  // is alone.
  void ack_to(std::uint64_t offset) {
    acked = std::max(acked, offset);
    while (!send.empty() && send_base + send.front().used <= acked &&
           (send.front().used == send.front().cap || send.size() > 1)) {
      send_base += send.front().used;
      send.pop_front();
    }
  }
};

namespace {

Connection* self(void* user_data) { return static_cast<Connection*>(user_data); }

void random_fill(std::uint8_t* dest, std::size_t len) { detail::random_bytes({dest, len}); }

ngtcp2_cid random_cid() {
  ngtcp2_cid cid;
  cid.datalen = kCidLen;
  random_fill(cid.data, kCidLen);
  return cid;
}

// Raw id bytes, not text.
std::string cid_text(const ngtcp2_cid& cid) {
  return std::string(reinterpret_cast<const char*>(cid.data), cid.datalen);
}

// Points into path's storage, so the result is valid only while path lives.
ngtcp2_path to_ngtcp2(const Path& path) {
  ngtcp2_path p{};
  p.local.addr = const_cast<sockaddr*>(path.local.get());
  p.local.addrlen = path.local.len;
  p.remote.addr = const_cast<sockaddr*>(path.remote.get());
  p.remote.addrlen = path.remote.len;
  return p;
}

// Bit 0 of a stream id is set for server-initiated streams. Id 1 is local to a server and id 0 is
// local to a client.
bool is_local_stream(bool server, std::int64_t id) { return ((id & 1) != 0) == server; }

}  // namespace

// ngtcp2's callbacks, each forwarding to the connection.
struct Connection::Callbacks {
  // The client's first step derives initial keys from the destination id ngtcp2 chose at random,
  // then submits the session's first handshake bytes.
  static int client_initial(ngtcp2_conn* conn, void* ud) {
    Connection* c = self(ud);
    const ngtcp2_cid* dcid = ngtcp2_conn_get_dcid(conn);
    if (int rv = c->install_initial({dcid->data, dcid->datalen}, false, 0); rv != 0) return rv;
    return c->drive_handshake();
  }
  // The server derives its initial keys from the id the client chose.
  static int recv_client_initial(ngtcp2_conn*, const ngtcp2_cid* dcid, void* ud) {
    return self(ud)->install_initial({dcid->data, dcid->datalen}, false, 0);
  }
  static int recv_crypto_data(ngtcp2_conn*, ngtcp2_encryption_level level, uint64_t,
                              const uint8_t* data, size_t len, void* ud) {
    return self(ud)->on_crypto_data(level, {data, len});
  }
  static int handshake_completed(ngtcp2_conn*, void* ud) {
    self(ud)->events_.push_back({EventKind::HandshakeCompleted, -1, {}});
    return 0;
  }
  // A Retry supplies a new server id. Initial keys are derived again from it, and the retry is
  // counted.
  static int recv_retry(ngtcp2_conn*, const ngtcp2_pkt_hd* hd, void* ud) {
    Connection* c = self(ud);
    ++c->retries_;
    return c->install_initial({hd->scid.data, hd->scid.datalen}, false, 0);
  }
  // After version negotiation, initial keys for the chosen version come from the client's original
  // destination id.
  static int version_negotiation(ngtcp2_conn*, uint32_t version, const ngtcp2_cid* client_dcid,
                                 void* ud) {
    return self(ud)->install_initial({client_dcid->data, client_dcid->datalen}, true, version);
  }
  // Offsets are ignored: bytes are appended in callback order, and a FIN flag marks the end of the
  // stream.
  static int recv_stream_data(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t,
                              const uint8_t* data, size_t len, void* ud, void*) {
    Connection* c = self(ud);
    Stream& s = c->ensure(id);
    s.recv.append(reinterpret_cast<const char*>(data), len);
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s.recv_fin = true;
    c->events_.push_back({EventKind::StreamReadable, id, {}});
    return 0;
  }
  // Raises Writable only if the stream was at its buffer limit before this ack. With a limit L and
  // L bytes buffered, an ack wakes waiting writers; below the limit no event is queued.
  static int acked_stream_data_offset(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len,
                                      void* ud, void*) {
    Connection* c = self(ud);
    if (Stream* s = c->find(id)) {
      const bool was_full = s->buffered_send() >= c->settings_.send_buffer_limit;
      s->ack_to(offset + len);
      if (was_full) c->events_.push_back({EventKind::StreamWritable, id, {}});
    }
    return 0;
  }
  static int stream_open(ngtcp2_conn*, int64_t id, void* ud) {
    Connection* c = self(ud);
    c->ensure(id);
    c->events_.push_back({EventKind::StreamOpened, id, {}});
    return 0;
  }
  static int stream_close(ngtcp2_conn* conn, uint32_t, int64_t id, uint64_t, void* ud, void*) {
    Connection* c = self(ud);
    const bool server = ngtcp2_conn_is_server(conn) != 0;
    // Each stream the peer opened gives its credit back as it closes.
    if (!is_local_stream(server, id) && (id & 2) == 0) ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    // Bit 1 clear, checked above, marks a bidirectional stream. Here the entry is kept until its
    // received data is read, and maybe_forget drops it now only if nothing is left.
    if (Stream* s = c->find(id)) {
      s->transport_closed = true;
      c->events_.push_back({EventKind::StreamClosed, id, {}});
      c->maybe_forget(id);
    }
    return 0;
  }
  // A reset is reported as readable, so a waiting reader wakes and sees failed().
  static int stream_reset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t, void* ud, void*) {
    Connection* c = self(ud);
    if (Stream* s = c->find(id)) {
      s->peer_failed = true;
      c->events_.push_back({EventKind::StreamReadable, id, {}});
    }
    return 0;
  }
  // Stop-sending wakes writers, who then see failed().
  static int stream_stop_sending(ngtcp2_conn*, int64_t id, uint64_t, void* ud, void*) {
    Connection* c = self(ud);
    if (Stream* s = c->find(id)) {
      s->peer_failed = true;
      c->events_.push_back({EventKind::StreamWritable, id, {}});
    }
    return 0;
  }
  // New credit from the peer unblocks the stream and puts it back in the queue if it still has
  // bytes or a FIN to send.
  static int extend_max_stream_data(ngtcp2_conn*, int64_t id, uint64_t, void* ud, void*) {
    Connection* c = self(ud);
    if (Stream* s = c->find(id)) {
      s->write_blocked = false;
      if (!s->queued && (s->sent < s->send_end || (s->fin_wanted && !s->fin_sent))) {
        s->queued = true;
        c->send_queue_.push_back(id);
      }
      c->events_.push_back({EventKind::StreamWritable, id, {}});
    }
    return 0;
  }
  static int extend_max_local_streams_bidi(ngtcp2_conn*, uint64_t, void* ud) {
    self(ud)->events_.push_back({EventKind::StreamsAvailable, -1, {}});
    return 0;
  }
  static void rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { random_fill(dest, len); }
  // Each new id carries a reset token derived from the reset key and that id, and is reported as
  // an event.
  static int get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen,
                                   void* ud) {
    Connection* c = self(ud);
    cid->datalen = cidlen;
    random_fill(cid->data, cidlen);
    const ResetToken t = c->reset_key_->reset_token({cid->data, cidlen});
    std::memcpy(token, t.data(), t.size());
    c->events_.push_back({EventKind::ConnectionIdNew, -1, cid_text(*cid)});
    return 0;
  }
  static int remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
    self(ud)->events_.push_back({EventKind::ConnectionIdRetired, -1, cid_text(*cid)});
    return 0;
  }
  static int update_key(ngtcp2_conn*, uint8_t* rx_secret, uint8_t* tx_secret,
                        ngtcp2_crypto_aead_ctx* rx_aead_ctx, uint8_t* rx_iv,
                        ngtcp2_crypto_aead_ctx* tx_aead_ctx, uint8_t* tx_iv,
                        const uint8_t* current_rx_secret, const uint8_t* current_tx_secret,
                        size_t secretlen, void* ud) {
    Connection* c = self(ud);
    // Only 32-byte keys are handled. Each direction's next key and IV come from next_generation on
    // its current key. The header keys saved at the 1-RTT install stay the same across updates and
    // go into each new AEAD context.
    if (secretlen != 32) return NGTCP2_ERR_CALLBACK_FAILURE;
    // The "secret" ngtcp2 keeps is the packet key itself.
    Bytes32 current, next;
    Iv iv;
    std::memcpy(current.data(), current_rx_secret, 32);
    next_generation(current, next, iv);
    std::memcpy(rx_secret, next.data(), 32);
    std::memcpy(rx_iv, iv.data(), iv.size());
    *rx_aead_ctx = make_aead_ctx(next, c->rx_hp_1rtt_);
    std::memcpy(current.data(), current_tx_secret, 32);
    next_generation(current, next, iv);
    std::memcpy(tx_secret, next.data(), 32);
    std::memcpy(tx_iv, iv.data(), iv.size());
    *tx_aead_ctx = make_aead_ctx(next, c->tx_hp_1rtt_);
    wipe_memory(current.data(), current.size());
    wipe_memory(next.data(), next.size());
    ++c->key_updates_;
    return 0;
  }
  // ngtcp2 calls these to free the contexts it was handed, including those made by
  // install_initial, drive_handshake and update_key.
  static void delete_aead(ngtcp2_conn*, ngtcp2_crypto_aead_ctx* ctx, void*) {
    detail::delete_aead_ctx(*ctx);
  }
  static void delete_cipher(ngtcp2_conn*, ngtcp2_crypto_cipher_ctx* ctx, void*) {
    detail::delete_hp_ctx(*ctx);
  }
  static int path_challenge(ngtcp2_conn*, uint8_t* data, void*) {
    random_fill(data, NGTCP2_PATH_CHALLENGE_DATALEN);
    return 0;
  }
  // Recorded so that fail_with can name the cause.
  static int recv_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* ud) {
    self(ud)->stateless_reset_ = true;
    return 0;
  }

  // The two sides differ only in how the first Initial keys arrive, and only the client handles
  // Retry.
  static ngtcp2_callbacks table(bool server) {
    ngtcp2_callbacks cb{};
    if (server) {
      cb.recv_client_initial = recv_client_initial;
    } else {
      cb.client_initial = client_initial;
      cb.recv_retry = recv_retry;
    }
    cb.recv_crypto_data = recv_crypto_data;
    cb.handshake_completed = handshake_completed;
    cb.encrypt = detail::encrypt;
    cb.decrypt = detail::decrypt;
    cb.hp_mask = detail::hp_mask;
    cb.recv_stream_data = recv_stream_data;
    cb.acked_stream_data_offset = acked_stream_data_offset;
    cb.stream_open = stream_open;
    cb.stream_close = stream_close;
    cb.stream_reset = stream_reset;
    cb.stream_stop_sending = stream_stop_sending;
    cb.extend_max_stream_data = extend_max_stream_data;
    cb.extend_max_local_streams_bidi = extend_max_local_streams_bidi;
    cb.rand = rand;
    cb.get_new_connection_id = get_new_connection_id;
    cb.remove_connection_id = remove_connection_id;
    cb.update_key = update_key;
    cb.delete_crypto_aead_ctx = delete_aead;
    cb.delete_crypto_cipher_ctx = delete_cipher;
    cb.get_path_challenge_data = path_challenge;
    cb.version_negotiation = version_negotiation;
    cb.recv_stateless_reset = recv_stateless_reset;
    return cb;
  }
};

namespace {

void base_settings(ngtcp2_settings& s, const TransportSettings& t, Timestamp now) {
  ngtcp2_settings_default(&s);
  // Anchors ngtcp2's clock to the caller's Timestamp scale.
  s.initial_ts = now;
  // Windows stay fixed: a buffer never holds more than they allow.
  s.max_window = t.connection_window;
  s.max_stream_window = t.stream_window;
  s.handshake_timeout = t.handshake_timeout;
  // Larger datagrams where the path carries them (loopback, jumbo
  // frames): path MTU discovery climbs these steps.
  static const std::uint16_t kProbes[] = {1454, 1500, 4096, 8192, 16384};
  // The ceiling equals the largest probe.
  s.max_tx_udp_payload_size = 16384;
  s.pmtud_probes = kProbes;
  s.pmtud_probeslen = std::size(kProbes);
}

// Both directions of bidirectional streams get the stream window. Unidirectional streams are
// disabled, with no credit and a count of zero.
void base_params(ngtcp2_transport_params& p, const TransportSettings& t) {
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = t.stream_window;
  p.initial_max_stream_data_bidi_remote = t.stream_window;
  p.initial_max_stream_data_uni = 0;
  p.initial_max_data = t.connection_window;
  p.initial_max_streams_bidi = t.max_streams_bidi;
  p.initial_max_streams_uni = 0;
  p.max_idle_timeout = t.idle_timeout;
}

// Encodes this side's transport parameters into at most 512 bytes; an encoding error gives an
// empty string.
std::string local_params(ngtcp2_conn* conn) {
  std::string out(512, '\0');
  const auto n = ngtcp2_conn_encode_local_transport_params(
      conn, reinterpret_cast<std::uint8_t*>(out.data()), out.size());
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

}  // namespace

Connection::Connection(std::shared_ptr<const VuskHmacKey> reset_key,
                       const TransportSettings& settings)
    : reset_key_(std::move(reset_key)), settings_(settings) {}

Connection::~Connection() {
  if (conn_ != nullptr) ngtcp2_conn_del(conn_);
  wipe_memory(rx_hp_1rtt_.data(), rx_hp_1rtt_.size());
  wipe_memory(tx_hp_1rtt_.data(), tx_hp_1rtt_.size());
}

// Both connection ids are random, and a token goes to ngtcp2 only when one is given. The session
// starts right away with this side's encoded parameters; key installation and the first bytes wait
// for ngtcp2's client_initial callback.
Result<std::unique_ptr<Connection>> Connection::client(
    const Path& path, std::shared_ptr<const VuskClientConfig> config,
    std::shared_ptr<const VuskHmacKey> reset_key, const TransportSettings& settings,
    Timestamp now, ByteSpan token) {
  std::unique_ptr<Connection> c(new Connection(std::move(reset_key), settings));
  c->path_ = path;
  const ngtcp2_cid dcid = random_cid();
  const ngtcp2_cid scid = random_cid();
  ngtcp2_settings s;
  base_settings(s, settings, now);
  if (!token.empty()) {
    s.token = token.data();
    s.tokenlen = token.size();
  }
  ngtcp2_transport_params p;
  base_params(p, settings);
  const ngtcp2_callbacks cb = Callbacks::table(false);
  const ngtcp2_path np = to_ngtcp2(path);
  const int rv = ngtcp2_conn_client_new(&c->conn_, &dcid, &scid, &np, NGTCP2_PROTO_VER_V1, &cb, &s,
                                        &p, nullptr, c.get());
  if (rv != 0) return fail("cannot start the QUIC connection: {}", ngtcp2_strerror(rv));
  ngtcp2_crypto_aead_ctx retry_ctx{};
  ngtcp2_conn_set_retry_aead(c->conn_, &detail::retry_aead(), &retry_ctx);
  c->session_ = VuskClientConfig::start_session(config, NGTCP2_PROTO_VER_V1, "vusk",
                                                as_bytes(local_params(c->conn_)));
  return c;
}

// With original_dcid set, the client has come back after a Retry. The token is then typed as a
// retry token, the client's current destination id becomes retry_scid, and the id from before the
// Retry is echoed as original_dcid. Otherwise the client's first destination id is the original.
// The reset token for this side's id is placed in the parameters.
Result<std::unique_ptr<Connection>> Connection::server(
    const ngtcp2_pkt_hd& hd, const Path& path, std::shared_ptr<const VuskServerConfig> config,
    std::shared_ptr<const VuskHmacKey> reset_key, const TransportSettings& settings,
    Timestamp now, std::optional<std::string> original_dcid) {
  std::unique_ptr<Connection> c(new Connection(std::move(reset_key), settings));
  c->path_ = path;
  const ngtcp2_cid scid = random_cid();
  ngtcp2_settings s;
  base_settings(s, settings, now);
  s.token = hd.token;
  s.tokenlen = hd.tokenlen;
  s.token_type = original_dcid ? NGTCP2_TOKEN_TYPE_RETRY : NGTCP2_TOKEN_TYPE_UNKNOWN;
  ngtcp2_transport_params p;
  base_params(p, settings);
  // The session is not started here; on_crypto_data starts it on the first Initial bytes.
  if (original_dcid) {
    ngtcp2_cid_init(&p.original_dcid, reinterpret_cast<const std::uint8_t*>(original_dcid->data()),
                    original_dcid->size());
    p.retry_scid = hd.dcid;
    p.retry_scid_present = 1;
  } else {
    p.original_dcid = hd.dcid;
  }
  p.original_dcid_present = 1;
  const ResetToken token = c->reset_key_->reset_token({scid.data, scid.datalen});
  std::memcpy(p.stateless_reset_token, token.data(), token.size());
  p.stateless_reset_token_present = 1;
  const ngtcp2_callbacks cb = Callbacks::table(true);
  const ngtcp2_path np = to_ngtcp2(path);
  const int rv = ngtcp2_conn_server_new(&c->conn_, &hd.scid, &scid, &np, hd.version, &cb, &s, &p,
                                        nullptr, c.get());
  if (rv != 0) return fail("cannot accept the QUIC connection: {}", ngtcp2_strerror(rv));
  // The session starts with the first client bytes: only then has the
  // transport settled the version its parameters name.
  c->server_config_ = std::move(config);
  return c;
}

// Derives both directions' initial keys from the destination id and picks the sides. Before a
// session exists, the transport says which side this is. If installation fails, the four contexts
// made here are freed here.
int Connection::install_initial(ByteSpan dcid, bool vneg, std::uint32_t version) {
  const LevelPieces pieces = initial_pieces(dcid);
  const bool client = session_ ? session_->side() == Side::Client : !ngtcp2_conn_is_server(conn_);
  const Bytes32& tx_key = client ? pieces.client_packet : pieces.server_packet;
  const Bytes32& rx_key = client ? pieces.server_packet : pieces.client_packet;
  const Bytes32& tx_hp = client ? pieces.client_header : pieces.server_header;
  const Bytes32& rx_hp = client ? pieces.server_header : pieces.client_header;
  const Iv& tx_iv = client ? pieces.client_iv : pieces.server_iv;
  const Iv& rx_iv = client ? pieces.server_iv : pieces.client_iv;
  ngtcp2_conn_set_initial_crypto_ctx(conn_, &crypto_ctx());
  ngtcp2_crypto_aead_ctx rx = make_aead_ctx(rx_key, rx_hp), tx = make_aead_ctx(tx_key, tx_hp);
  ngtcp2_crypto_cipher_ctx rxh = make_hp_ctx(rx_hp), txh = make_hp_ctx(tx_hp);
  const int rv = vneg ? ngtcp2_conn_install_vneg_initial_key(conn_, version, &rx, rx_iv.data(), &rxh,
                                                              &tx, tx_iv.data(), &txh, 12)
                      : ngtcp2_conn_install_initial_key(conn_, &rx, rx_iv.data(), &rxh, &tx,
                                                        tx_iv.data(), &txh, 12);
  if (rv != 0) {
    detail::delete_aead_ctx(rx);
    detail::delete_aead_ctx(tx);
    detail::delete_hp_ctx(rxh);
    detail::delete_hp_ctx(txh);
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

// The reason is stored in a member so the pointer ccerr_ holds stays valid until the close packet
// is written; it also becomes the error text.
int Connection::fail_handshake(TransportError error) {
  ccerr_reason_ = std::move(error.reason);
  ngtcp2_ccerr_default(&ccerr_);
  ngtcp2_ccerr_set_transport_error(&ccerr_, error.code,
                                   reinterpret_cast<const std::uint8_t*>(ccerr_reason_.data()),
                                   ccerr_reason_.size());
  have_ccerr_ = true;
  error_text_ = ccerr_reason_;
  return NGTCP2_ERR_CALLBACK_FAILURE;
}

// Initial bytes carry the hellos. On the server the first ones create the session, while the
// client buffers until the server hello is whole. The session reads them, the peer's transport
// parameters are set if not done earlier, and drive_handshake answers. Handshake-level bytes only
// finish the server's side.
int Connection::on_crypto_data(ngtcp2_encryption_level level, ByteSpan data) {
  if (level == NGTCP2_ENCRYPTION_LEVEL_HANDSHAKE && session_) {
    // The peer's closing byte: nothing for the session, but for the
    // server it means the client holds its 1-RTT keys.
    (void)session_->read_handshake(data);
    if (session_->side() == Side::Server && !handshake_marked_complete_ && handshake_keys_installed_) {
      handshake_marked_complete_ = true;
      ngtcp2_conn_tls_handshake_completed(conn_);
    }
    return 0;
  }
  // Bytes at any other level are ignored.
  if (level != NGTCP2_ENCRYPTION_LEVEL_INITIAL) return 0;
  bool remote_params_set = false;
  if (!session_) {
    // The transport settles the version from the client's parameters,
    // and this side's parameters name it: take the client's first. A hello
    // that fails before its parameters fails in the session as it should.
    if (data.size() >= 33 && detail::valid_public_key(data.first(33))) {
      // The hello opens with a 33-byte public key followed by the client's encoded parameters.
      // They are split off only when the key checks out.
      const ByteSpan client_params = data.subspan(33);
      const int rv = ngtcp2_conn_decode_and_set_remote_transport_params(conn_, client_params.data(),
                                                                        client_params.size());
      if (rv != 0) return fail_handshake({kTransportParameterError, ngtcp2_strerror(rv)});
      remote_params_set = true;
    }
    ngtcp2_transport_params local = *ngtcp2_conn_get_local_transport_params(conn_);
    if (!local.initial_scid_present && ngtcp2_conn_get_scid(conn_, nullptr) == 1) {
      // The transport leaves this side's first source id to us here.
      ngtcp2_conn_get_scid(conn_, &local.initial_scid);
      local.initial_scid_present = 1;
      ngtcp2_conn_set_local_transport_params(conn_, &local);
    }
    std::string params = local_params(conn_);
    append_hello_end(params);
    session_ = VuskServerConfig::start_session(server_config_, ngtcp2_conn_get_negotiated_version(conn_),
                                               as_bytes(params));
  }
  ByteSpan hello = data;
  if (session_->side() == Side::Client) {
    // Once the hello has been read, later Initial bytes mean nothing.
    if (handshake_keys_installed_) return 0;
    // A server hello may span packets: wait until it is whole.
    hello_buffer_.append(as_chars(data));
    if (!server_hello_ready(as_bytes(hello_buffer_))) return 0;
    hello = as_bytes(hello_buffer_);
  }
  auto read = session_->read_handshake(hello);
  if (!read) return fail_handshake(std::move(read).error());
  // A false result means the session needs more bytes, so this call waits for the next one.
  if (!*read) return 0;
  // Swapping with an empty string frees the buffer's memory, not just its contents.
  std::string().swap(hello_buffer_);
  // The client, and a server whose early split did not apply, take the peer's parameters from the
  // session.
  if (!remote_params_set) {
    const auto& params = session_->transport_parameters();
    const int rv = ngtcp2_conn_decode_and_set_remote_transport_params(
        conn_, reinterpret_cast<const std::uint8_t*>(params->data()), params->size());
    if (rv != 0) return fail_handshake({kTransportParameterError, ngtcp2_strerror(rv)});
  }
  return drive_handshake();
}

// Loops on the session until it yields no keys. Output without keys goes at the Initial level and
// ends the loop. The first keys are handshake keys and their output still travels at Initial. The
// second keys are 1-RTT, and their output goes at the Handshake level. Each submitted buffer is
// kept in crypto_data_, because ngtcp2 refers to submitted crypto data until it is acknowledged.
int Connection::drive_handshake() {
  for (;;) {
    std::string out;
    std::optional<Keys> keys = session_->write_handshake(out);
    if (!keys) {
      if (!out.empty()) {
        crypto_data_.push_back(std::move(out));
        const std::string& bytes = crypto_data_.back();
        if (ngtcp2_conn_submit_crypto_data(conn_, NGTCP2_ENCRYPTION_LEVEL_INITIAL,
                                           reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                           bytes.size()) != 0)
          return NGTCP2_ERR_CALLBACK_FAILURE;
      }
      return 0;
    }
    auto rx = make_aead_ctx(keys->packet.remote.key(), keys->header.remote.key());
    auto tx = make_aead_ctx(keys->packet.local.key(), keys->header.local.key());
    auto rxh = make_hp_ctx(keys->header.remote.key());
    auto txh = make_hp_ctx(keys->header.local.key());
    ngtcp2_conn_set_crypto_ctx(conn_, &crypto_ctx());
    int rv;
    ngtcp2_encryption_level data_level;
    if (!handshake_keys_installed_) {
      // The server hello travels at the Initial level with these keys.
      handshake_keys_installed_ = true;
      data_level = NGTCP2_ENCRYPTION_LEVEL_INITIAL;
      rv = ngtcp2_conn_install_rx_handshake_key(conn_, &rx, keys->packet.remote.iv().data(), 12, &rxh);
      // When the rx install fails, the tx contexts are freed here, since they never reached
      // ngtcp2.
      if (rv == 0)
        rv = ngtcp2_conn_install_tx_handshake_key(conn_, &tx, keys->packet.local.iv().data(), 12, &txh);
      else
        detail::delete_aead_ctx(tx), detail::delete_hp_ctx(txh);
    } else {
      data_level = NGTCP2_ENCRYPTION_LEVEL_HANDSHAKE;
      // Saved for update_key, which reuses these header keys for later key generations.
      rx_hp_1rtt_ = keys->header.remote.key();
      tx_hp_1rtt_ = keys->header.local.key();
      rv = ngtcp2_conn_install_rx_key(conn_, keys->packet.remote.key().data(), 32, &rx,
                                      keys->packet.remote.iv().data(), 12, &rxh);
      if (rv == 0)
        rv = ngtcp2_conn_install_tx_key(conn_, keys->packet.local.key().data(), 32, &tx,
                                        keys->packet.local.iv().data(), 12, &txh);
      else
        detail::delete_aead_ctx(tx), detail::delete_hp_ctx(txh);
    }
    if (rv != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
    if (!out.empty()) {
      crypto_data_.push_back(std::move(out));
      const std::string& bytes = crypto_data_.back();
      if (ngtcp2_conn_submit_crypto_data(conn_, data_level,
                                         reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                         bytes.size()) != 0)
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    // Sending its Handshake-level bytes completes the client's side. The server waits for those
    // bytes in on_crypto_data instead.
    if (data_level == NGTCP2_ENCRYPTION_LEVEL_HANDSHAKE && session_->side() == Side::Client &&
        !handshake_marked_complete_) {
      handshake_marked_complete_ = true;
      ngtcp2_conn_tls_handshake_completed(conn_);
    }
  }
}

// The first failure wins and later calls are ignored. An error set by fail_handshake is kept in
// place of the library code, and the first error text is never overwritten. Linger is three PTOs,
// and expiry reports closed_at_ + linger_ meanwhile.
void Connection::fail_with(int liberr) {
  if (closed_) return;
  closed_ = true;
  if (!have_ccerr_) {
    ngtcp2_ccerr_default(&ccerr_);
    ngtcp2_ccerr_set_liberr(&ccerr_, liberr, nullptr, 0);
  }
  if (error_text_.empty()) {
    if (stateless_reset_)
      error_text_ = "stateless reset";
    else if (liberr == NGTCP2_ERR_DRAINING) {
      const ngtcp2_ccerr* peer = ngtcp2_conn_get_ccerr(conn_);
      error_text_ = "closed by peer";
      if (peer && peer->reasonlen > 0)
        error_text_ += ": " + std::string(reinterpret_cast<const char*>(peer->reason), peer->reasonlen);
    } else {
      error_text_ = ngtcp2_strerror(liberr);
    }
  }
  // Nothing is sent for a draining, idle or dropped connection.
  close_sent_ = liberr == NGTCP2_ERR_DRAINING || liberr == NGTCP2_ERR_IDLE_CLOSE ||
                liberr == NGTCP2_ERR_DROP_CONN || liberr == NGTCP2_ERR_HANDSHAKE_TIMEOUT;
  linger_ = 3 * ngtcp2_conn_get_pto(conn_);
}

// Any read error closes the connection as of now. The close packet, if one is due, goes out on the
// next write_datagram.
void Connection::read_datagram(ByteSpan data, const Path& path, Timestamp now) {
  if (closed_) return;
  const ngtcp2_path np = to_ngtcp2(path);
  ngtcp2_pkt_info pi{};
  const int rv = ngtcp2_conn_read_pkt(conn_, &np, &pi, data.data(), data.size(), now);
  if (rv != 0) {
    closed_at_ = now;
    fail_with(rv);
  }
}

// Marks the close as sent even when nothing was written, so it is attempted only once.
std::size_t Connection::write_close(std::span<std::uint8_t> out, Timestamp now) {
  close_sent_ = true;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, out.data(), out.size(),
                                                    &ccerr_, now);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

// A closed connection yields one close packet and then nothing. Otherwise streams from send_queue_
// are offered in turn. A stream that is gone, blocked or has nothing to send leaves the queue and
// clears queued. Up to four chunk vectors go to ngtcp2 with MORE, so several streams can share one
// packet.
std::size_t Connection::write_datagram(std::span<std::uint8_t> out, Timestamp now) {
  if (closed_) return close_sent_ ? 0 : write_close(out, now);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  // Each queued stream is offered once per datagram; a blocked one waits
  // for the peer's credit.
  std::size_t tries = send_queue_.size();
  for (;;) {
    Stream* s = nullptr;
    // tries is fixed at the queue length on entry, so rotations cannot offer a stream twice in one
    // datagram.
    while (tries > 0 && !send_queue_.empty()) {
      --tries;
      Stream* candidate = find(send_queue_.front());
      if (candidate != nullptr && !candidate->write_blocked &&
          (candidate->sent < candidate->send_end || (candidate->fin_wanted && !candidate->fin_sent))) {
        s = candidate;
        break;
      }
      if (candidate != nullptr) candidate->queued = false;
      send_queue_.pop_front();
    }
    std::array<ngtcp2_vec, 4> vecs{};
    std::size_t nvec = 0;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    std::int64_t id = -1;
    if (s != nullptr) {
      id = s->id;
      nvec = s->unsent_vecs(vecs.data(), vecs.size());
      std::uint64_t total = 0;
      for (std::size_t i = 0; i < nvec; ++i) total += vecs[i].len;
      // FIN goes along only when these vectors reach send_end. With send_end 100 and sent 40,
      // vectors totalling 60 bytes set FIN.
      if (s->fin_wanted && s->sent + total == s->send_end) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize accepted = -1;
    const auto n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, out.data(), out.size(),
                                             &accepted, flags, id, vecs.data(), nvec, now);
    if (n < 0) {
      // The stream cannot take more now, so it is marked and the loop looks for another stream for
      // this datagram.
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR) {
        s->write_blocked = true;
        continue;
      }
      // ngtcp2 took accepted bytes and the packet still has room, so filling continues.
      if (n == NGTCP2_ERR_WRITE_MORE) {
        s->sent += static_cast<std::uint64_t>(accepted);
        if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->sent == s->send_end) s->fin_sent = true;
        // Rotate so streams share the packets.
        send_queue_.push_back(send_queue_.front());
        send_queue_.pop_front();
        continue;
      }
      // Fatal: the connection closes now, and the recursive call emits the close packet or
      // nothing.
      closed_at_ = now;
      fail_with(static_cast<int>(n));
      return write_datagram(out, now);
    }
    // An accepted value of -1 means no stream bytes went into this packet.
    if (s != nullptr && accepted >= 0) {
      s->sent += static_cast<std::uint64_t>(accepted);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->sent == s->send_end) s->fin_sent = true;
    }
    // Returns 0 when nothing needs sending now.
    return static_cast<std::size_t>(n);
  }
}

// After closing this is the end of the linger. Otherwise it is ngtcp2's next timer, UINT64_MAX
// when none is set.
Timestamp Connection::expiry() const {
  if (closed_) return closed_at_ + linger_;
  return ngtcp2_conn_get_expiry(conn_);
}

void Connection::handle_expiry(Timestamp now) {
  if (closed_) return;
  const int rv = ngtcp2_conn_handle_expiry(conn_, now);
  if (rv != 0) {
    closed_at_ = now;
    fail_with(rv);
  }
}

// True once the connection is closed, its close packet is sent or skipped, and the linger has run
// out.
bool Connection::finished(Timestamp now) const {
  return closed_ && close_sent_ && now >= closed_at_ + linger_;
}

// Hands over all queued events and leaves an empty queue.
std::vector<Event> Connection::take_events() {
  std::vector<Event> out;
  out.swap(events_);
  return out;
}

bool Connection::handshake_completed() const {
  return ngtcp2_conn_get_handshake_completed(conn_) != 0;
}

// Records an application close; the close packet goes out on the next write_datagram.
void Connection::close(std::uint64_t app_error, Timestamp now) {
  if (closed_) return;
  ngtcp2_ccerr_default(&ccerr_);
  ngtcp2_ccerr_set_application_error(&ccerr_, app_error, nullptr, 0);
  have_ccerr_ = true;
  closed_ = true;
  closed_at_ = now;
  linger_ = 3 * ngtcp2_conn_get_pto(conn_);
  error_text_ = "closed locally";
}

// Closes without sending anything and with no linger.
void Connection::abandon(std::string reason) {
  if (closed_) return;
  closed_ = true;
  close_sent_ = true;
  linger_ = 0;
  error_text_ = std::move(reason);
}

// The first of up to 16 source ids; empty when there are none or more than 16.
std::string Connection::scid() const {
  std::array<ngtcp2_cid, 16> ids;
  const std::size_t n = ngtcp2_conn_get_scid(conn_, nullptr);
  if (n == 0 || n > ids.size()) return {};
  ngtcp2_conn_get_scid(conn_, ids.data());
  return cid_text(ids[0]);
}

std::string Connection::original_dcid() const {
  return cid_text(*ngtcp2_conn_get_client_initial_dcid(conn_));
}

// smoothed_rtt is in nanoseconds and is shown in microseconds.
std::string Connection::stats() const {
  ngtcp2_conn_info info;
  ngtcp2_conn_get_conn_info(conn_, &info);
  return "cwnd=" + std::to_string(info.cwnd) + " ssthresh=" + std::to_string(info.ssthresh) +
         " srtt_us=" + std::to_string(info.smoothed_rtt / 1000);
}

bool Connection::initiate_key_update(Timestamp now) {
  return !closed_ && ngtcp2_conn_initiate_key_update(conn_, now) == 0;
}

Connection::Stream* Connection::find(std::int64_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

const Connection::Stream* Connection::find(std::int64_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

// Creates the entry the first time an id is seen.
Connection::Stream& Connection::ensure(std::int64_t id) {
  auto& slot = streams_[id];
  if (!slot) {
    slot = std::make_unique<Stream>();
    slot->id = id;
  }
  return *slot;
}

// Drops a stream only when the transport has closed it, every received byte has been read and it
// is not queued. After that, at_end reports true and failed reports false.
void Connection::maybe_forget(std::int64_t id) {
  Stream* s = find(id);
  if (s != nullptr && s->transport_closed && s->recv_pos == s->recv.size() && !s->queued)
    streams_.erase(id);
}

// The entry is created now, so writes can begin before any callback.
Result<std::int64_t> Connection::open_bidi_stream() {
  if (closed_) return fail("connection closed: {}", error_text_);
  std::int64_t id = -1;
  const int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
  if (rv != 0) return fail("failed to open bi-stream: {}", ngtcp2_strerror(rv));
  ensure(id);
  return id;
}

std::uint64_t Connection::streams_left() const {
  return closed_ ? 0 : ngtcp2_conn_get_streams_bidi_left(conn_);
}

// Returns 0 after finish, a peer failure or a close. Otherwise it returns the room left under
// send_buffer_limit, counting unacknowledged bytes. With a limit of 256 KiB and 200 KiB
// unacknowledged, it returns 56 KiB.
std::size_t Connection::writable(std::int64_t id) const {
  const Stream* s = find(id);
  if (s == nullptr || s->fin_wanted || s->peer_failed || closed_) return 0;
  const std::size_t buffered = s->buffered_send();
  return buffered >= settings_.send_buffer_limit ? 0 : settings_.send_buffer_limit - buffered;
}

// Takes at most writable(id) bytes; a short count means waiting for StreamWritable.
std::size_t Connection::write(std::int64_t id, ByteSpan data) {
  const std::size_t n = std::min(data.size(), writable(id));
  if (n == 0) return 0;
  Stream& s = *find(id);
  s.append(data.first(n));
  if (!s.queued) {
    s.queued = true;
    send_queue_.push_back(id);
  }
  return n;
}

// Repeat calls do nothing. write_datagram sends the FIN once every buffered byte has gone.
void Connection::finish(std::int64_t id) {
  Stream* s = find(id);
  if (s == nullptr || s->fin_wanted) return;
  s->fin_wanted = true;
  if (!s->queued) {
    s->queued = true;
    send_queue_.push_back(id);
  }
}

// Each byte read is granted back to the peer as stream and connection credit, so the windows stay
// fixed in size.
std::size_t Connection::read(std::int64_t id, std::span<std::uint8_t> out) {
  Stream* s = find(id);
  if (s == nullptr) return 0;
  const std::size_t n = std::min(out.size(), s->recv.size() - s->recv_pos);
  std::memcpy(out.data(), s->recv.data() + s->recv_pos, n);
  s->recv_pos += n;
  // The buffer is cleared when drained. Otherwise the consumed prefix is erased once it passes
  // half the string: with 10 000 bytes buffered and 6 000 read, 6 000 are erased and 4 000 kept.
  if (s->recv_pos == s->recv.size()) {
    s->recv.clear();
    s->recv_pos = 0;
  } else if (s->recv_pos > s->recv.size() / 2) {
    s->recv.erase(0, s->recv_pos);
    s->recv_pos = 0;
  }
  if (n > 0 && !closed_) {
    ngtcp2_conn_extend_max_stream_offset(conn_, id, n);
    ngtcp2_conn_extend_max_offset(conn_, n);
  }
  maybe_forget(id);
  return n;
}

std::size_t Connection::readable(std::int64_t id) const {
  const Stream* s = find(id);
  return s == nullptr ? 0 : s->recv.size() - s->recv_pos;
}

bool Connection::at_end(std::int64_t id) const {
  const Stream* s = find(id);
  // A forgotten stream was read to its end.
  if (s == nullptr) return true;
  return s->recv_fin && s->recv_pos == s->recv.size();
}

bool Connection::failed(std::int64_t id) const {
  const Stream* s = find(id);
  return s != nullptr && s->peer_failed;
}

bool Connection::unsent(std::int64_t id) const {
  const Stream* s = find(id);
  return s != nullptr && (s->sent < s->send_end || (s->fin_wanted && !s->fin_sent));
}

}  // namespace vusk::quib
