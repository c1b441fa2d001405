#pragma once
// VuskSession: the QUIB crypto session that stands where TLS stands in
// QUIC. One hello each way on the Initial crypto stream (ephemeral
// secp256k1 keys, the server's greeting sealed inside), one BLAKE3 key
// block for the Handshake and 1-RTT keys, BLAKE3 key updates and an
// exporter. Pure logic: no I/O, no clock; randomness from the OS.
//
// Failures of read_handshake, in check order:
//   server: "handshake message too short" (< 33 bytes), "invalid peer
//     pubkey", then the transport-parameter decoder's text;
//   client: "server message too short" (< 35 bytes), "invalid server
//     ephemeral pubkey", "server message truncated at hello" (< 35 + L),
//     "hello ciphertext too short" (L < 16), "hello decryption failed",
//     then the decoder's text.
// The hello messages' own failures carry kProtocolViolation, the decoder's
// carry kTransportParameterError.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "vusk/common/bytes.hpp"
#include "vusk/common/result.hpp"
#include "vusk/quib/initial.hpp"
#include "vusk/quib/keys.hpp"

namespace vusk::quib {

inline constexpr std::uint64_t kProtocolViolation = 0x0a;
inline constexpr std::uint64_t kTransportParameterError = 0x08;
// The greeting's sealed length travels in 16 bits with the 16-byte tag.
inline constexpr std::size_t kMaxGreetingLen = 65519;
inline constexpr std::size_t kKeyBlockLen = 368;

// A QUIC transport error without a frame type.
struct TransportError {
  std::uint64_t code = 0;
  std::string reason;
};

using PublicKey = std::array<std::uint8_t, 33>;

// The exporter's failure carries no text.
struct ExportError {};

// The 368-byte handshake key block of a shared secret.
std::array<std::uint8_t, kKeyBlockLen> handshake_key_block(const Bytes32& shared);

// The next 1-RTT generation of one direction: BLAKE3 of the current packet
// key alone gives the next key (bytes 0..31) and IV (32..43).
void next_generation(const Bytes32& key, Bytes32& next_key, Iv& next_iv);

class VuskSession {
 public:
  struct ClientStart;
  struct ClientWaiting;
  struct ServerStart;
  struct ServerReplying;
  struct Established;
  using SessionState =
      std::variant<ClientStart, ClientWaiting, ServerStart, ServerReplying, Established>;

  ~VuskSession();
  VuskSession(const VuskSession&) = delete;
  VuskSession& operator=(const VuskSession&) = delete;

  Side side() const { return side_; }

  Keys initial_keys(ByteSpan dcid, Side side) const { return quib::initial_keys(dcid, side); }

  // Client: the greeting bytes; server: the client's public key. None
  // until the peer's hello has been read.
  std::optional<std::string> handshake_data() const;
  std::optional<PublicKey> peer_identity() const;
  bool is_handshaking() const;

  // Reads one whole hello. True when handshake data became ready by this
  // call; false (nothing consumed) outside the two reading states.
  Result<bool, TransportError> read_handshake(ByteSpan data);

  // The peer's encoded transport parameters (already checked by the
  // decoder), or none before its hello has been read.
  const std::optional<std::string>& transport_parameters() const { return peer_params_; }

  // Appends the next handshake bytes to `out` and returns the keys of the
  // next level, if any: pending Handshake keys first, then pending 1-RTT
  // keys (with the one byte 0x00), then this side's hello.
  std::optional<Keys> write_handshake(std::string& out);

  // The next 1-RTT packet keys of both directions; none before Established.
  std::optional<KeyPair<VuskPacketKey>> next_1rtt_keys();

  bool is_valid_retry(ByteSpan odcid, ByteSpan header, ByteSpan payload) const {
    return quib::is_valid_retry(odcid, header, payload);
  }

  // Fills `out` from the shared secret; the label is the derive-key
  // context when it is UTF-8, else the default exporter context. Fails
  // before the shared secret exists.
  Result<void, ExportError> export_keying_material(std::span<std::uint8_t> out, ByteSpan label,
                                                   ByteSpan context) const;

 private:
  friend class VuskClientConfig;
  friend class VuskServerConfig;
  VuskSession(Side side, SessionState state);

  Result<bool, TransportError> read_client_hello(ByteSpan data);
  Result<bool, TransportError> read_server_hello(ByteSpan data);
  std::optional<Keys> write_server_hello(std::string& out);

  std::optional<std::string> peer_params_;
  std::unique_ptr<SessionState> state_;
  std::optional<Keys> pending_handshake_;
  std::optional<Keys> pending_1rtt_;
  Side side_;
  bool ready_ = false;
};

class VuskClientConfig {
 public:
  // A new client session; the version and server name play no part.
  static std::unique_ptr<VuskSession> start_session(
      const std::shared_ptr<const VuskClientConfig>& config, std::uint32_t version,
      std::string_view server_name, ByteSpan transport_params);
};

class VuskServerConfig {
 public:
  // Fails with "greeting longer than 65519 bytes": its sealed length would
  // not fit the hello's 16-bit length field.
  static Result<std::shared_ptr<const VuskServerConfig>> create(std::string greeting);

  const std::string& greeting() const { return greeting_; }
  Keys initial_keys(std::uint32_t version, ByteSpan dcid) const;
  RetryTag retry_tag(std::uint32_t version, ByteSpan odcid, ByteSpan retry_without_tag) const;
  static std::unique_ptr<VuskSession> start_session(
      const std::shared_ptr<const VuskServerConfig>& config, std::uint32_t version,
      ByteSpan transport_params);

 private:
  explicit VuskServerConfig(std::string greeting) : greeting_(std::move(greeting)) {}
  std::string greeting_;
};

// "Q#" and the b64a text of 32 bytes exported under the session-id label
// with an empty context (45 characters); fails as the exporter does.
Result<std::string, ExportError> session_id(const VuskSession& session);

}  // namespace vusk::quib
