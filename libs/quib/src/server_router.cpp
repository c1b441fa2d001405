/*
 * Routes each incoming datagram to a connection by its destination connection id, or answers it
 * without keeping state. Unknown long headers go to accept, which can demand a Retry, check its
 * token, evict the oldest unproven half-open connection when the handshake table is full, and
 * keeps a new connection only if it parsed a client hello. by_cid_ maps each live connection id to
 * its Entry, all_ maps each Connection to its Entry, and handshaking_ counts entries not yet
 * established. receive only feeds data in, while service delivers events, writes datagrams and
 * removes finished connections.
 */
#include "vusk/quib/server_router.hpp"

#include <algorithm>
#include <cstring>

#include "chacha.hpp"
#include "transport_crypto.hpp"
#include "vusk/quib/initial.hpp"
#include "vusk/quib/retry_token.hpp"

namespace vusk::quib {

namespace {

std::string text_of(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

}  // namespace

ServerRouter::ServerRouter(std::shared_ptr<const VuskServerConfig> config,
                           std::shared_ptr<const VuskHandshakeTokenKey> token_key,
                           std::shared_ptr<const VuskHmacKey> reset_key, ServerOptions options,
                           const Address& local, ServerApp& app, DatagramOut& out, Clock clock,
                           MakeEntry make)
    : config_(std::move(config)), token_key_(std::move(token_key)),
      reset_key_(std::move(reset_key)), options_(std::move(options)), local_(local), app_(app),
      out_(out), clock_(std::move(clock)), make_(std::move(make)) {
  // A limit of 0 is raised to 1, so at least one handshake can be in progress.
  options_.max_handshakes = std::max<std::size_t>(options_.max_handshakes, 1);
  // Without a factory, entries are plain Entry objects.
  if (!make_) make_ = [] { return std::make_shared<Entry>(); };
}

std::shared_ptr<ServerRouter::Entry> ServerRouter::receive(std::span<const std::uint8_t> data,
                                                           const Address& from, Timestamp now) {
  // The decoder below asserts on an empty datagram: no packet to parse.
  if (data.empty()) return nullptr;
  ngtcp2_version_cid vc;
  // kCidLen tells the decoder how long a short header's destination id is, since that header does
  // not encode it.
  const int rv = ngtcp2_pkt_decode_version_cid(&vc, data.data(), data.size(), kCidLen);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    send_version_negotiation(vc, from);
    return nullptr;
  }
  if (rv != 0) return nullptr;
  // A known id reaches its connection whatever the header form.
  if (auto it = by_cid_.find(text_of(vc.dcid, vc.dcidlen)); it != by_cid_.end()) {
    std::shared_ptr<Entry> e = it->second;
    e->conn->read_datagram(data, {local_, from}, now);
    return e;
  }
  // An unknown id with the long-header bit may start a connection; an unknown short header is
  // answered with a stateless reset.
  if (data[0] & 0x80) return accept(data, from, now);
  send_stateless_reset(vc, data.size(), from);
  return nullptr;
}

std::shared_ptr<ServerRouter::Entry> ServerRouter::accept(std::span<const std::uint8_t> data,
                                                          const Address& from, Timestamp now) {
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data.data(), data.size()) != 0) return nullptr;
  if (hd.type != NGTCP2_PKT_INITIAL) return nullptr;
  // full is judged before any token is checked. When the table is full, a token is demanded even
  // if retry is off.
  const bool full = handshaking_ >= options_.max_handshakes;
  std::optional<std::string> odcid;
  // A token that fails its check leaves odcid empty. With retry off and room left, such an Initial
  // is still accepted, just unvalidated.
  if (hd.tokenlen > 0)
    odcid = check_retry_token(*token_key_, {hd.token, hd.tokenlen}, as_bytes(from.identity()), now,
                              options_.token_lifetime);
  if (options_.retry || full) {
    // A Retry costs no state: the client comes back with proof of its
    // address.
    if (hd.tokenlen == 0) {
      send_retry(hd, from, now);
      return nullptr;
    }
    if (!odcid) {
      send_close(hd, NGTCP2_INVALID_TOKEN, from);
      return nullptr;
    }
  }
  // When the table is full, a client with a valid token evicts one unvalidated half-open
  // connection; if none can be evicted, it is refused.
  if (full && !make_room()) {
    send_close(hd, NGTCP2_CONNECTION_REFUSED, from);
    return nullptr;
  }
  auto conn = Connection::server(hd, {local_, from}, config_, reset_key_, options_.transport, now,
                                 odcid);
  if (!conn) return nullptr;
  (*conn)->read_datagram(data, {local_, from}, now);
  // Only an Initial that decrypts to a client hello is kept: anyone can
  // forge the header, and each forgery would otherwise hold a connection
  // until its idle time-out.
  if (!(*conn)->has_session()) return nullptr;
  // The entry is registered under the client's chosen destination id and under the server's own
  // id, so packets using either one reach it.
  auto entry = make_();
  entry->conn = std::move(*conn);
  entry->path = {local_, from};
  entry->validated = odcid.has_value();
  // order grows by one with each accept, and make_room uses it to find the oldest entry.
  entry->order = ++accepted_;
  all_[entry->conn.get()] = entry;
  ++handshaking_;
  add_cid(entry, text_of(hd.dcid.data, hd.dcid.datalen));
  add_cid(entry, entry->conn->scid());
  return entry;
}

// Forgets the oldest half-open connection whose address is unproven, for
// one whose address is proven.
bool ServerRouter::make_room() {
  // Scans all_ in full, never choosing an established or validated entry. abandon runs before
  // remove, so on_closed is given an already abandoned connection.
  std::shared_ptr<Entry> oldest;
  for (const auto& [conn, e] : all_) {
    if (e->established || e->validated) continue;
    if (!oldest || e->order < oldest->order) oldest = e;
  }
  if (!oldest) return false;
  oldest->conn->abandon("handshake table full");
  remove(oldest);
  return true;
}

void ServerRouter::add_cid(const std::shared_ptr<Entry>& e, std::string cid) {
  e->cids.insert(cid);
  by_cid_[std::move(cid)] = e;
}

// gone makes this idempotent. The handshake count drops only for entries never established,
// matching the decrement in service.
void ServerRouter::remove(const std::shared_ptr<Entry>& e) {
  if (e->gone) return;
  e->gone = true;
  for (const auto& cid : e->cids) {
    // A retired id may have been taken over by another connection since.
    auto it = by_cid_.find(cid);
    if (it != by_cid_.end() && it->second == e) by_cid_.erase(it);
  }
  if (!e->established) --handshaking_;
  all_.erase(e->conn.get());
  app_.on_closed(*e->conn);
}

// Drains events up to 4 times, flushing after each pass. The flush after the loop also sends
// datagrams when there were no events at all, as after a timer. A connection reported finished at
// clock_() is then removed.
void ServerRouter::service(const std::shared_ptr<Entry>& e) {
  if (e->gone) return;
  Connection& c = *e->conn;
  for (int pass = 0; pass < 4; ++pass) {
    auto events = c.take_events();
    if (events.empty()) break;
    for (const Event& ev : events) {
      switch (ev.kind) {
        case EventKind::HandshakeCompleted:
          // established guards the count, so a repeated completion event decrements handshaking_
          // only once.
          if (!e->established) {
            e->established = true;
            --handshaking_;
          }
          app_.on_established(c);
          break;
        case EventKind::ConnectionIdNew: add_cid(e, ev.cid); break;
        case EventKind::ConnectionIdRetired:
          e->cids.erase(ev.cid);
          by_cid_.erase(ev.cid);
          break;
        case EventKind::StreamOpened:
        case EventKind::StreamReadable:
        case EventKind::StreamWritable: app_.on_stream(c, ev.stream); break;
        default: break;
      }
    }
    flush(e);
  }
  flush(e);
  if (c.finished(clock_())) remove(e);
}

// The connection handles its timer at now, then is serviced so whatever the expiry produced is
// delivered and sent.
void ServerRouter::expire(const std::shared_ptr<Entry>& e, Timestamp now) {
  if (e->gone) return;
  e->conn->handle_expiry(now);
  service(e);
}

std::shared_ptr<ServerRouter::Entry> ServerRouter::find(const Connection* conn) const {
  auto it = all_.find(conn);
  return it == all_.end() ? nullptr : it->second;
}

// Marks every entry gone so pending timers and run_on calls skip it, then empties both maps;
// on_closed is not called here.
void ServerRouter::clear() {
  for (auto& [conn, e] : all_) e->gone = true;
  by_cid_.clear();
  all_.clear();
  handshaking_ = 0;
}

// Writes datagrams into out_'s room until the connection returns 0, commits each to the entry's
// remote address, then flushes.
void ServerRouter::flush(const std::shared_ptr<Entry>& e) {
  const Timestamp now = clock_();
  for (;;) {
    const std::size_t n = e->conn->write_datagram(out_.room(), now);
    if (n == 0) break;
    out_.commit(n, e->path.remote);
  }
  out_.flush(e->path.remote);
}

void ServerRouter::send_raw(std::span<const std::uint8_t> datagram, const Address& to) {
  auto room = out_.room();
  // A datagram larger than the available room is dropped.
  if (datagram.size() > room.size()) return;
  std::memcpy(room.data(), datagram.data(), datagram.size());
  out_.commit(datagram.size(), to);
  out_.flush(to);
}

// Lists only NGTCP2_PROTO_VER_V1. The client's source id becomes the reply's destination id and
// the client's destination id its source. The byte passed as unused is random.
void ServerRouter::send_version_negotiation(const ngtcp2_version_cid& vc, const Address& to) {
  std::uint8_t buf[256];
  std::uint8_t unused;
  detail::random_bytes({&unused, 1});
  const std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
  const auto n = ngtcp2_pkt_write_version_negotiation(buf, sizeof buf, unused, vc.scid, vc.scidlen,
                                                      vc.dcid, vc.dcidlen, versions, 1);
  if (n > 0) send_raw({buf, static_cast<std::size_t>(n)}, to);
}

void ServerRouter::send_stateless_reset(const ngtcp2_version_cid& vc, std::size_t received,
                                        const Address& to) {
  // Smaller than what came in, so two endpoints cannot loop.
  constexpr std::size_t kMinReset = 1 + NGTCP2_MIN_STATELESS_RESET_RANDLEN + 16 + 1;
  // Needs at least one byte more than the smallest reset, so the reply can be one byte shorter
  // than the datagram that came in.
  if (received < kMinReset + 1) return;
  // Capped at 64 bytes. A 1200-byte datagram gives a 64-byte reset with 47 random bytes; one of
  // kMinReset + 1 bytes gives kMinReset bytes with NGTCP2_MIN_STATELESS_RESET_RANDLEN + 1 random.
  const std::size_t total = std::min<std::size_t>(received - 1, 64);
  std::uint8_t rand[64];
  // 17 is the first byte plus the 16-byte token.
  detail::random_bytes({rand, total - 17});
  // The same key and id always give the same token.
  const ResetToken token = reset_key_->reset_token({vc.dcid, vc.dcidlen});
  std::uint8_t buf[64];
  const auto n = ngtcp2_pkt_write_stateless_reset(buf, sizeof buf, token.data(), rand, total - 17);
  if (n > 0) send_raw({buf, static_cast<std::size_t>(n)}, to);
}

// Answers with a Retry under a fresh random source id. The token carries the client's original
// destination id and is bound to its address, and retry_aead supplies the cipher for the integrity
// tag.
void ServerRouter::send_retry(const ngtcp2_pkt_hd& hd, const Address& to, Timestamp now) {
  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  detail::random_bytes({scid.data, kCidLen});
  const std::string token = issue_retry_token(*token_key_, {hd.dcid.data, hd.dcid.datalen},
                                              as_bytes(to.identity()), now);
  std::uint8_t buf[512];
  ngtcp2_crypto_aead_ctx ctx{};
  const auto n = ngtcp2_pkt_write_retry(buf, sizeof buf, hd.version, &hd.scid, &scid, &hd.dcid,
                                        reinterpret_cast<const std::uint8_t*>(token.data()),
                                        token.size(), detail::encrypt, &detail::retry_aead(), &ctx);
  if (n > 0) send_raw({buf, static_cast<std::size_t>(n)}, to);
}

// Ends the attempt at once: an Initial CONNECTION_CLOSE with `error` under
// the client's Initial keys.
void ServerRouter::send_close(const ngtcp2_pkt_hd& hd, std::uint64_t error, const Address& to) {
  // The Initial keys come from the client's destination id, and the server pieces are used because
  // the server is the writer.
  const LevelPieces pieces = initial_pieces({hd.dcid.data, hd.dcid.datalen});
  ngtcp2_crypto_aead_ctx aead = detail::make_aead_ctx(pieces.server_packet, pieces.server_header);
  ngtcp2_crypto_cipher_ctx hp = detail::make_hp_ctx(pieces.server_header);
  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  detail::random_bytes({scid.data, kCidLen});
  std::uint8_t buf[1500];
  const auto& ctx = detail::crypto_ctx();
  const auto n = ngtcp2_pkt_write_connection_close(
      buf, sizeof buf, hd.version, &hd.scid, &scid, error, nullptr, 0, detail::encrypt, &ctx.aead,
      &aead, pieces.server_iv.data(), detail::hp_mask, &ctx.hp, &hp);
  // The contexts are freed before sending, whether or not the write succeeded.
  detail::delete_aead_ctx(aead);
  detail::delete_hp_ctx(hp);
  if (n > 0) send_raw({buf, static_cast<std::size_t>(n)}, to);
}

}  // namespace vusk::quib
