/*
 * Runs a two-message handshake over an ephemeral key exchange. The client sends its 33-byte public
 * key and its transport parameters. The server answers with its public key, a greeting sealed
 * under a key from the shared secret, and its own parameters. Both sides expand the shared secret
 * into one key block and slice handshake keys, 1-RTT keys, IVs and the hello key from fixed
 * offsets. State moves from ClientStart through ClientWaiting to Established, or from ServerStart
 * through ServerReplying to Established, and later write_handshake calls hand out pending
 * handshake keys before 1-RTT keys.
 */
#include "vusk/quib/session.hpp"
#include "vusk/common/secret.hpp"

#include <cstring>

#include <ngtcp2/ngtcp2.h>

#include "chacha.hpp"
#include "ecdh.hpp"
#include "vusk/common/fail.hpp"
#include "vusk/common/kdf_contexts.hpp"
#include "vusk/common/utf8.hpp"
#include "vusk/vsb3/b64a.hpp"
#include "vusk/vsb3/blake3.hpp"

namespace vusk::quib {


// Secret-holding states wipe themselves when they end.
struct VuskSession::ClientStart {
  std::string params;
  // Ephemeral secret; its public key is computed only when the hello is written.
  Bytes32 secret;
  ~ClientStart() { wipe_memory(secret.data(), secret.size()); }
};
struct VuskSession::ClientWaiting {
  Bytes32 secret;
  ~ClientWaiting() { wipe_memory(secret.data(), secret.size()); }
};
// Holds no secret, so it needs no wipe.
struct VuskSession::ServerStart {
  std::string greeting;
  std::string params;
};
// Lasts from reading the client hello until writing the reply. shared is already computed, so
// keying material can be exported in this state.
struct VuskSession::ServerReplying {
  std::string greeting;
  std::string params;
  Bytes32 secret;
  Bytes32 shared;
  PublicKey client_public;
  ~ServerReplying() {
    wipe_memory(secret.data(), secret.size());
    wipe_memory(shared.data(), shared.size());
  }
};
// greeting is set only on the client, from the server hello. The 1-RTT keys and IVs are kept so
// each key update can derive from them.
struct VuskSession::Established {
  std::optional<std::string> greeting;
  Bytes32 shared;
  Bytes32 client_key;
  Bytes32 server_key;
  Iv client_iv;
  Iv server_iv;
  PublicKey peer_public;
  ~Established() {
    wipe_memory(shared.data(), shared.size());
    wipe_memory(client_key.data(), client_key.size());
    wipe_memory(server_key.data(), server_key.size());
  }
};

namespace {

// Reports a handshake fault as a protocol-violation transport error.
Unexpected<TransportError> violation(std::string reason) {
  return Unexpected(TransportError{kProtocolViolation, std::move(reason)});
}

// The decoder of the QUIC transport decides what a parameter block is.
Result<void, TransportError> check_params(ByteSpan block) {
  ngtcp2_transport_params params;
  // Only decodability is checked; the raw block is what gets stored as the peer's parameters.
  const int rv = ngtcp2_transport_params_decode(&params, block.data(), block.size());
  if (rv != 0) return Unexpected(TransportError{kTransportParameterError, ngtcp2_strerror(rv)});
  return {};
}

template <std::size_t N>
void take(std::array<std::uint8_t, N>& out, const std::uint8_t* block, std::size_t offset) {
  std::memcpy(out.data(), block + offset, N);
}

// Wipes the key block on every exit, including the early returns in read_server_hello.
struct Block {
  std::array<std::uint8_t, kKeyBlockLen> bytes;
  ~Block() { wipe_memory(bytes.data(), bytes.size()); }
};

// Key block layout: handshake client and server packet keys at 0 and 32, and header keys at 64 and
// 96. The 1-RTT keys repeat that pattern from 128 to 224, and the hello key sits at 256. 12-byte
// IVs sit at 320 and 332 for handshake and at 344 and 356 for 1-RTT.
LevelPieces handshake_pieces(const std::uint8_t* b) {
  LevelPieces p;
  take(p.client_packet, b, 0);
  take(p.server_packet, b, 32);
  take(p.client_header, b, 64);
  take(p.server_header, b, 96);
  take(p.client_iv, b, 320);
  take(p.server_iv, b, 332);
  return p;
}

LevelPieces one_rtt_pieces(const std::uint8_t* b) {
  LevelPieces p;
  take(p.client_packet, b, 128);
  take(p.server_packet, b, 160);
  take(p.client_header, b, 192);
  take(p.server_header, b, 224);
  take(p.client_iv, b, 344);
  take(p.server_iv, b, 356);
  return p;
}

}  // namespace

// BLAKE3 derive_key under the handshake context, reading kKeyBlockLen bytes of its output stream.
// Both sides get the same block from the same shared secret.
std::array<std::uint8_t, kKeyBlockLen> handshake_key_block(const Bytes32& shared) {
  std::array<std::uint8_t, kKeyBlockLen> block;
  auto hasher = vsb3::Blake3Hasher::derive_key(kdf::kQuibHandshakeKeys);
  hasher.update(shared);
  hasher.finalize_xof(0, block);
  return block;
}

// Key update: 44 output bytes of derive_key under the key-update context over the current key,
// split into a 32-byte key and a 12-byte IV. The scratch output is wiped.
void next_generation(const Bytes32& key, Bytes32& next_key, Iv& next_iv) {
  std::array<std::uint8_t, 44> out;
  auto hasher = vsb3::Blake3Hasher::derive_key(kdf::kQuibKeyUpdate);
  hasher.update(key);
  hasher.finalize_xof(0, out);
  std::memcpy(next_key.data(), out.data(), 32);
  std::memcpy(next_iv.data(), out.data() + 32, 12);
  wipe_memory(out.data(), out.size());
}

VuskSession::VuskSession(Side side, SessionState state)
    : state_(std::make_unique<SessionState>(std::move(state))), side_(side) {}

VuskSession::~VuskSession() = default;

// Answers only after a hello was read. A server in ServerReplying returns the client's public key,
// an established client returns the server's greeting, and an established server returns the
// peer's key.
std::optional<std::string> VuskSession::handshake_data() const {
  if (!ready_) return std::nullopt;
  if (const auto* s = std::get_if<ServerReplying>(state_.get()))
    return std::string(reinterpret_cast<const char*>(s->client_public.data()), 33);
  if (const auto* s = std::get_if<Established>(state_.get())) {
    if (s->greeting) return *s->greeting;
    return std::string(reinterpret_cast<const char*>(s->peer_public.data()), 33);
  }
  return std::nullopt;
}

std::optional<PublicKey> VuskSession::peer_identity() const {
  if (const auto* s = std::get_if<ServerReplying>(state_.get())) return s->client_public;
  if (const auto* s = std::get_if<Established>(state_.get())) return s->peer_public;
  return std::nullopt;
}

// Stays true until the state is Established and both pending key sets have been taken by
// write_handshake.
bool VuskSession::is_handshaking() const {
  return pending_handshake_ || pending_1rtt_ || !std::holds_alternative<Established>(*state_);
}

// Any other state takes no message and returns false.
Result<bool, TransportError> VuskSession::read_handshake(ByteSpan data) {
  if (std::holds_alternative<ServerStart>(*state_)) return read_client_hello(data);
  if (std::holds_alternative<ClientWaiting>(*state_)) return read_server_hello(data);
  return false;
}

Result<bool, TransportError> VuskSession::read_client_hello(ByteSpan data) {
  // Client hello: a 33-byte public key followed by transport parameters.
  if (data.size() < 33) return violation("handshake message too short");
  const ByteSpan client_public = data.first(33);
  if (!detail::valid_public_key(client_public)) return violation("invalid peer pubkey");
  const ByteSpan params = data.subspan(33);
  VUSK_TRY(check_params(params));

  auto& start = std::get<ServerStart>(*state_);
  ServerReplying next;
  next.greeting = std::move(start.greeting);
  next.params = std::move(start.params);
  // A fresh ephemeral secret per session. An invalid shared secret returns before the state
  // changes, leaving ServerStart in place.
  next.secret = detail::new_secret();
  auto shared = detail::shared_secret(client_public, next.secret);
  if (!shared) return violation("invalid peer pubkey");
  next.shared = *shared;
  wipe_memory(shared->data(), shared->size());
  std::memcpy(next.client_public.data(), client_public.data(), 33);
  peer_params_ = std::string(as_chars(params));
  *state_ = std::move(next);
  // ready_ lets handshake_data report the client key before the reply is written.
  ready_ = true;
  return true;
}

Result<bool, TransportError> VuskSession::read_server_hello(ByteSpan data) {
  // Server hello: a 33-byte key, a 2-byte big-endian sealed length, the greeting with its tag,
  // then parameters. The first 35 bytes are the fixed prefix.
  if (data.size() < 35) return violation("server message too short");
  const ByteSpan server_public = data.first(33);
  auto& waiting = std::get<ClientWaiting>(*state_);
  auto shared = detail::shared_secret(server_public, waiting.secret);
  if (!shared) return violation("invalid server ephemeral pubkey");
  Block block{handshake_key_block(*shared)};

  // For example, bytes 0x01 0x02 give 258, so the sealed greeting spans data[35] to data[292] and
  // parameters start at 293.
  const std::size_t sealed_len = (std::size_t{data[33]} << 8) | data[34];
  if (data.size() < 35 + sealed_len) {
    wipe_memory(shared->data(), shared->size());
    return violation("server message truncated at hello");
  }
  if (sealed_len < kTagLen) {
    wipe_memory(shared->data(), shared->size());
    return violation("hello ciphertext too short");
  }
  Bytes32 hello_key;
  // The hello key comes from offset 256, the same slice write_server_hello seals under, with a
  // zero nonce on both sides.
  take(hello_key, block.bytes.data(), 256);
  const std::size_t greeting_len = sealed_len - kTagLen;
  std::string greeting(greeting_len, '\0');
  const ByteSpan parts[1] = {data.subspan(35, greeting_len)};
  bool opened;
  {
    detail::ChachaPoly cipher(hello_key);
    opened = cipher.open(detail::Nonce{}, {}, parts, reinterpret_cast<std::uint8_t*>(greeting.data()),
                         data.data() + 35 + greeting_len);
  }
  wipe_memory(hello_key.data(), hello_key.size());
  // Each failure path wipes the shared secret, while the Block wipes the key block itself.
  if (!opened) {
    wipe_memory(shared->data(), shared->size());
    return violation("hello decryption failed");
  }
  const ByteSpan params = data.subspan(35 + sealed_len);
  if (auto checked = check_params(params); !checked) {
    wipe_memory(shared->data(), shared->size());
    return Unexpected(std::move(checked).error());
  }

  const std::uint8_t* b = block.bytes.data();
  // Both key sets wait for write_handshake: the client gets the handshake keys on its next call
  // and the 1-RTT keys on the call after that.
  pending_handshake_ = make_keys(handshake_pieces(b), Side::Client);
  pending_1rtt_ = make_keys(one_rtt_pieces(b), Side::Client);
  peer_params_ = std::string(as_chars(params));
  Established next;
  next.greeting = std::move(greeting);
  next.shared = *shared;
  wipe_memory(shared->data(), shared->size());
  take(next.client_key, b, 128);
  take(next.server_key, b, 160);
  take(next.client_iv, b, 344);
  take(next.server_iv, b, 356);
  std::memcpy(next.peer_public.data(), server_public.data(), 33);
  *state_ = std::move(next);
  ready_ = true;
  return true;
}

// Each call takes at most one step, in this order: pending handshake keys, pending 1-RTT keys with
// a single zero byte appended to out, the client hello, then the server hello.
std::optional<Keys> VuskSession::write_handshake(std::string& out) {
  if (pending_handshake_) {
    std::optional<Keys> keys = std::move(pending_handshake_);
    pending_handshake_.reset();
    return keys;
  }
  if (pending_1rtt_) {
    out.push_back('\0');
    std::optional<Keys> keys = std::move(pending_1rtt_);
    pending_1rtt_.reset();
    return keys;
  }
  if (auto* start = std::get_if<ClientStart>(state_.get())) {
    const PublicKey pub = detail::public_key(start->secret);
    out.append(reinterpret_cast<const char*>(pub.data()), pub.size());
    out.append(start->params);
    *state_ = ClientWaiting{start->secret};
    return std::nullopt;
  }
  if (std::holds_alternative<ServerReplying>(*state_)) return write_server_hello(out);
  return std::nullopt;
}

std::optional<Keys> VuskSession::write_server_hello(std::string& out) {
  auto& s = std::get<ServerReplying>(*state_);
  Block block{handshake_key_block(s.shared)};
  const std::uint8_t* b = block.bytes.data();
  Bytes32 hello_key;
  take(hello_key, b, 256);

  const PublicKey pub = detail::public_key(s.secret);
  // The sealed length is the greeting plus a tag, written as two big-endian bytes.
  const std::size_t sealed_len = s.greeting.size() + kTagLen;
  out.append(reinterpret_cast<const char*>(pub.data()), pub.size());
  out.push_back(static_cast<char>(sealed_len >> 8));
  out.push_back(static_cast<char>(sealed_len & 0xff));
  const std::size_t at = out.size();
  out.resize(at + sealed_len);
  auto* sealed = reinterpret_cast<std::uint8_t*>(out.data() + at);
  {
    detail::ChachaPoly cipher(hello_key);
    // Seals straight into out, with the tag right after the greeting bytes.
    cipher.seal(detail::Nonce{}, {}, as_bytes(s.greeting), sealed, sealed + s.greeting.size());
  }
  wipe_memory(hello_key.data(), hello_key.size());
  out.append(s.params);

  // The server returns its handshake keys now and leaves the 1-RTT keys for the next call.
  Keys handshake = make_keys(handshake_pieces(b), Side::Server);
  pending_1rtt_ = make_keys(one_rtt_pieces(b), Side::Server);
  Established next;
  next.shared = s.shared;
  take(next.client_key, b, 128);
  take(next.server_key, b, 160);
  take(next.client_iv, b, 344);
  take(next.server_iv, b, 356);
  next.peer_public = s.client_public;
  *state_ = std::move(next);
  return handshake;
}

// Each call advances both directions one generation in place, taking a copy of each current key as
// input. The keys built from this side's key come first in the returned pair. Returns nothing
// before Established.
std::optional<KeyPair<VuskPacketKey>> VuskSession::next_1rtt_keys() {
  auto* s = std::get_if<Established>(state_.get());
  if (s == nullptr) return std::nullopt;
  next_generation(Bytes32(s->client_key), s->client_key, s->client_iv);
  next_generation(Bytes32(s->server_key), s->server_key, s->server_iv);
  VuskPacketKey client(s->client_key, s->client_iv);
  VuskPacketKey server(s->server_key, s->server_iv);
  if (side_ == Side::Client) return KeyPair<VuskPacketKey>{std::move(client), std::move(server)};
  return KeyPair<VuskPacketKey>{std::move(server), std::move(client)};
}

// Derives from the shared secret, so it works from ServerReplying on the server and from
// Established on the client. A valid UTF-8 label is itself the derive_key context; any other label
// falls back to the default exporter context, so all invalid labels give the same output for a
// given context.
Result<void, ExportError> VuskSession::export_keying_material(std::span<std::uint8_t> out,
                                                              ByteSpan label,
                                                              ByteSpan context) const {
  const Bytes32* shared = nullptr;
  if (const auto* s = std::get_if<ServerReplying>(state_.get())) shared = &s->shared;
  if (const auto* s = std::get_if<Established>(state_.get())) shared = &s->shared;
  if (shared == nullptr) return Unexpected(ExportError{});
  const std::string_view text = as_chars(label);
  auto hasher = vsb3::Blake3Hasher::derive_key(is_valid_utf8(text) ? text
                                                                   : kdf::kQuibDefaultExporter);
  hasher.update(*shared).update(context);
  hasher.finalize_xof(0, out);
  return {};
}

std::unique_ptr<VuskSession> VuskClientConfig::start_session(
    const std::shared_ptr<const VuskClientConfig>&, std::uint32_t, std::string_view,
    ByteSpan transport_params) {
  // Config, version and server name are ignored; each session gets a new ephemeral secret.
  VuskSession::ClientStart start{std::string(as_chars(transport_params)), detail::new_secret()};
  return std::unique_ptr<VuskSession>(new VuskSession(Side::Client, std::move(start)));
}

Result<std::shared_ptr<const VuskServerConfig>> VuskServerConfig::create(std::string greeting) {
  if (greeting.size() > kMaxGreetingLen) return fail("greeting longer than 65519 bytes");
  return std::shared_ptr<const VuskServerConfig>(new VuskServerConfig(std::move(greeting)));
}

// The version argument is not used; the call goes to the version-independent helper.
Keys VuskServerConfig::initial_keys(std::uint32_t, ByteSpan dcid) const {
  return quib::initial_keys(dcid, Side::Server);
}

RetryTag VuskServerConfig::retry_tag(std::uint32_t, ByteSpan odcid,
                                     ByteSpan retry_without_tag) const {
  return quib::retry_tag(odcid, retry_without_tag);
}

std::unique_ptr<VuskSession> VuskServerConfig::start_session(
    const std::shared_ptr<const VuskServerConfig>& config, std::uint32_t,
    ByteSpan transport_params) {
  VuskSession::ServerStart start{config->greeting(), std::string(as_chars(transport_params))};
  return std::unique_ptr<VuskSession>(new VuskSession(Side::Server, std::move(start)));
}

// Exports 32 bytes under the session-id label with an empty context and encodes them with
// b64a_encode behind a Q# prefix. Both ends of a session share the secret, so they derive the same
// id.
Result<std::string, ExportError> session_id(const VuskSession& session) {
  Bytes32 bytes;
  VUSK_TRY(session.export_keying_material(bytes, as_bytes(kdf::kQuibSessionId), {}));
  return "Q#" + vsb3::b64a_encode(bytes);
}

}  // namespace vusk::quib
