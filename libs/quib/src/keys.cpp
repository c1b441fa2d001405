/*
 * Wraps the per-direction secrets of the transport in key objects. Packet keys seal and open
 * payloads with a ChachaPoly cipher and a nonce built from the IV and packet number. Header keys
 * mask the first byte and the packet-number bytes with a ChachaMask. AEAD keys seal tokens under
 * an all-zero nonce, and VuskHmacKey signs data and derives reset tokens with a keyed BLAKE3 hash.
 * Packet, header, HMAC and token-master keys keep copies of their key bytes and wipe them on
 * destruction, and make_keys turns one level's LevelPieces into header and packet key pairs.
 */
#include "vusk/quib/keys.hpp"
#include "vusk/common/secret.hpp"

#include <algorithm>
#include <cstring>

#include <openssl/crypto.h>

#include "chacha.hpp"
#include "vusk/common/kdf_contexts.hpp"
#include "vusk/vsb3/blake3.hpp"

namespace vusk::quib {

using detail::ChachaMask;
using detail::ChachaPoly;

VuskPacketKey::VuskPacketKey(const Bytes32& key, const Iv& iv)
    : key_(key), iv_(iv), cipher_(std::make_unique<ChachaPoly>(key)) {}
VuskPacketKey::~VuskPacketKey() {
  wipe_memory(key_.data(), key_.size());
  wipe_memory(iv_.data(), iv_.size());
}
// The moved-from object has its key bytes wiped and its cipher pointer left null, so it must not
// seal or open afterwards.
VuskPacketKey::VuskPacketKey(VuskPacketKey&& other) noexcept
    : key_(other.key_), iv_(other.iv_), cipher_(std::move(other.cipher_)) {
  wipe_memory(other.key_.data(), other.key_.size());
}
VuskPacketKey& VuskPacketKey::operator=(VuskPacketKey&& other) noexcept {
  key_ = other.key_;
  iv_ = other.iv_;
  cipher_ = std::move(other.cipher_);
  wipe_memory(other.key_.data(), other.key_.size());
  return *this;
}

// XORs the packet number, big-endian, into the last 8 bytes of the IV. For example, packet number
// 0x0102 changes byte 11 by 0x02 and byte 10 by 0x01, and leaves bytes 0 to 3 as they are in the
// IV.
Iv VuskPacketKey::nonce(std::uint64_t packet_number) const {
  Iv nonce = iv_;
  for (int i = 0; i < 8; ++i)
    nonce[11 - i] ^= static_cast<std::uint8_t>(packet_number >> (8 * i));
  return nonce;
}

// Seals in place. packet holds the header, then the plaintext, then kTagLen bytes of room for the
// tag, and the header is bound as associated data. Returns false without touching packet when it
// cannot hold the header and a tag.
bool VuskPacketKey::encrypt(std::uint64_t packet_number, std::span<std::uint8_t> packet,
                            std::size_t header_len) const {
  if (packet.size() < header_len || packet.size() - header_len < kTagLen) return false;
  // For a 100-byte packet with a 20-byte header, body is 80 - kTagLen bytes and the tag is written
  // directly after it.
  const std::size_t body = packet.size() - header_len - kTagLen;
  std::uint8_t* plain = packet.data() + header_len;
  cipher_->seal(nonce(packet_number), packet.first(header_len), {plain, body}, plain,
                plain + body);
  return true;
}

// Opens payload in place, authenticating header as associated data, and returns the plaintext
// length, payload.size() - kTagLen. A payload shorter than a tag, or a failed tag check, yields
// CryptoError.
CryptoResult<std::size_t> VuskPacketKey::decrypt(std::uint64_t packet_number, ByteSpan header,
                                                 std::span<std::uint8_t> payload) const {
  if (payload.size() < kTagLen) return Unexpected(CryptoError{});
  const std::size_t body = payload.size() - kTagLen;
  const ByteSpan parts[1] = {payload.first(body)};
  if (!cipher_->open(nonce(packet_number), header, parts, payload.data(), payload.data() + body))
    return Unexpected(CryptoError{});
  return body;
}

VuskHeaderKey::VuskHeaderKey(const Bytes32& key)
    : key_(key), cipher_(std::make_unique<ChachaMask>(key)) {}
VuskHeaderKey::~VuskHeaderKey() { wipe_memory(key_.data(), key_.size()); }
VuskHeaderKey::VuskHeaderKey(VuskHeaderKey&& other) noexcept
    : key_(other.key_), cipher_(std::move(other.cipher_)) {
  wipe_memory(other.key_.data(), other.key_.size());
}
VuskHeaderKey& VuskHeaderKey::operator=(VuskHeaderKey&& other) noexcept {
  key_ = other.key_;
  cipher_ = std::move(other.cipher_);
  wipe_memory(other.key_.data(), other.key_.size());
  return *this;
}

// Yields five mask bytes from the sample: the first masks the header's first byte, the other four
// mask the packet-number bytes.
std::array<std::uint8_t, 5> VuskHeaderKey::mask(const std::uint8_t* sample) const {
  return cipher_->mask(sample);
}

// The sample starts 4 bytes after pn_offset, and exactly 4 packet-number bytes are XORed whatever
// length the header encodes. Returns false without change unless the packet holds pn_offset bytes,
// 4 more, and kSampleLen bytes of sample.
bool VuskHeaderKey::encrypt(std::size_t pn_offset, std::span<std::uint8_t> packet) const {
  if (packet.empty() || packet.size() < pn_offset || packet.size() - pn_offset < 4 + kSampleLen)
    return false;
  const auto m = mask(packet.data() + pn_offset + 4);
  // The top bit tells long from short header and is never masked.
  packet[0] ^= m[0] & ((packet[0] & 0x80) ? 0x0f : 0x1f);
  for (std::size_t i = 0; i < 4; ++i) packet[pn_offset + i] ^= m[1 + i];
  return true;
}

// XOR masking is its own inverse, and the sample and the top bit stay unmasked, so the same mask
// is chosen both ways and decrypting is encrypting again.
bool VuskHeaderKey::decrypt(std::size_t pn_offset, std::span<std::uint8_t> packet) const {
  return encrypt(pn_offset, packet);
}

VuskAeadKey::VuskAeadKey(const Bytes32& key) : cipher_(std::make_unique<ChachaPoly>(key)) {}
VuskAeadKey::~VuskAeadKey() = default;
VuskAeadKey::VuskAeadKey(VuskAeadKey&&) noexcept = default;
VuskAeadKey& VuskAeadKey::operator=(VuskAeadKey&&) noexcept = default;

// Grows data by kTagLen and seals it in place with aad bound. The nonce is always zero, so
// distinct keys, such as those aead_from_hkdf derives from fresh random bytes per token, must keep
// nonces from repeating under one key.
CryptoResult<void> VuskAeadKey::seal(std::string& data, ByteSpan aad) const {
  const std::size_t body = data.size();
  data.resize(body + kTagLen);
  auto* bytes = reinterpret_cast<std::uint8_t*>(data.data());
  cipher_->seal(detail::Nonce{}, aad, {bytes, body}, bytes, bytes + body);
  return {};
}

CryptoResult<void> VuskAeadKey::open(std::string& data, ByteSpan aad) const {
  // Input shorter than a tag, or a failed check, returns CryptoError; on success the plaintext
  // replaces data.
  if (data.size() < kTagLen) return Unexpected(CryptoError{});
  const std::size_t body = data.size() - kTagLen;
  // Opened into a copy so a refused token leaves the caller's bytes intact.
  std::string plain(body, '\0');
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
  const ByteSpan parts[1] = {{bytes, body}};
  if (!cipher_->open(detail::Nonce{}, aad, parts, reinterpret_cast<std::uint8_t*>(plain.data()),
                     bytes + body)) {
    wipe_memory(plain.data(), plain.size());
    return Unexpected(CryptoError{});
  }
  // After the swap plain holds the former sealed bytes, which are wiped before the string is
  // released.
  data.swap(plain);
  wipe_memory(plain.data(), plain.size());
  return {};
}

VuskHandshakeTokenKey::VuskHandshakeTokenKey(const Bytes32& master) : master_(master) {}
VuskHandshakeTokenKey::~VuskHandshakeTokenKey() { wipe_memory(master_.data(), master_.size()); }

// Derives a one-off AEAD key with BLAKE3 derive_key under the token-AEAD context, over master and
// then random. The same random bytes always give the same key, which is how check_retry_token
// re-creates the issuing key. The derived bytes are wiped once the cipher has been built from
// them.
VuskAeadKey VuskHandshakeTokenKey::aead_from_hkdf(ByteSpan random) const {
  auto hasher = vsb3::Blake3Hasher::derive_key(kdf::kQuibTokenAead);
  hasher.update(master_).update(random);
  Bytes32 key = hasher.finalize();
  VuskAeadKey aead(key);
  wipe_memory(key.data(), key.size());
  return aead;
}

VuskHmacKey::VuskHmacKey(const Bytes32& key) : key_(key) {}
VuskHmacKey::~VuskHmacKey() { wipe_memory(key_.data(), key_.size()); }

void VuskHmacKey::sign(ByteSpan data, std::span<std::uint8_t> out) const {
  // A wrongly sized out buffer is left untouched and no error is reported.
  if (out.size() != signature_len()) return;
  const Bytes32 mac = vsb3::blake3_keyed_hash(key_, data);
  std::copy(mac.begin(), mac.end(), out.begin());
}

CryptoResult<void> VuskHmacKey::verify(ByteSpan data, ByteSpan signature) const {
  if (signature.size() != signature_len()) return Unexpected(CryptoError{});
  const Bytes32 mac = vsb3::blake3_keyed_hash(key_, data);
  // CRYPTO_memcmp takes the same time wherever the bytes differ.
  if (CRYPTO_memcmp(mac.data(), signature.data(), mac.size()) != 0)
    return Unexpected(CryptoError{});
  return {};
}

// The token is the leading token.size() bytes of the buffer that sign fills from cid. A given key
// and cid therefore always give the same token, without any per-connection state.
ResetToken VuskHmacKey::reset_token(ByteSpan cid) const {
  std::array<std::uint8_t, 32> mac;
  sign(cid, mac);
  ResetToken token;
  std::copy_n(mac.begin(), token.size(), token.begin());
  return token;
}

// Wipes every byte of the object, keys and IVs alike.
LevelPieces::~LevelPieces() { wipe_memory(this, sizeof *this); }

// Each pair puts the key built from the given side's own pieces first and the peer's second. For a
// client, the first header key uses client_header and the first packet key uses client_packet with
// client_iv.
Keys make_keys(const LevelPieces& p, Side side) {
  const bool client = side == Side::Client;
  return Keys{
      {VuskHeaderKey(client ? p.client_header : p.server_header),
       VuskHeaderKey(client ? p.server_header : p.client_header)},
      {VuskPacketKey(client ? p.client_packet : p.server_packet,
                     client ? p.client_iv : p.server_iv),
       VuskPacketKey(client ? p.server_packet : p.client_packet,
                     client ? p.server_iv : p.client_iv)}};
}

}  // namespace vusk::quib
