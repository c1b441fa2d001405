/*
 * Wraps libsecp256k1 for the handshake's ephemeral key exchange: it draws secret scalars, derives
 * compressed public keys, checks peer keys and computes the shared x-coordinate. Every call goes
 * through one lazily built, randomized context. The parse and serialize helpers convert between
 * 33-byte compressed encodings and library points.
 */
#include "ecdh.hpp"
#include "vusk/common/secret.hpp"

#include <secp256k1.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "chacha.hpp"

namespace vusk::quib::detail {
namespace {

const secp256k1_context* context() {
  // Built once on first use. Randomizing with a fresh seed blinds the library's secret-key
  // operations, and a context that cannot be set up aborts the process.
  static const secp256k1_context* const ctx = [] {
    secp256k1_context* c = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    Bytes32 seed;
    random_bytes(seed);
    if (c == nullptr || !secp256k1_context_randomize(c, seed.data())) {
      std::fprintf(stderr, "fatal: cannot set up the secp256k1 context\n");
      std::abort();
    }
    wipe_memory(seed.data(), seed.size());
    return c;
  }();
  return ctx;
}

bool parse(ByteSpan bytes, secp256k1_pubkey& point) {
  // Only the 33-byte compressed form is accepted, so 65-byte uncompressed keys are refused even
  // though the library could parse them.
  return bytes.size() == 33 &&
         secp256k1_ec_pubkey_parse(context(), &point, bytes.data(), bytes.size()) == 1;
}

PublicKey serialize(const secp256k1_pubkey& point) {
  PublicKey out;
  std::size_t size = out.size();
  secp256k1_ec_pubkey_serialize(context(), out.data(), &size, &point, SECP256K1_EC_COMPRESSED);
  return out;
}

}  // namespace

Bytes32 new_secret() {
  Bytes32 secret;
  // Draws again until the library accepts the scalar, so zero and values at or above the group
  // order are never returned.
  do random_bytes(secret);
  while (secp256k1_ec_seckey_verify(context(), secret.data()) != 1);
  return secret;
}

PublicKey public_key(const Bytes32& secret) {
  secp256k1_pubkey point;
  if (secp256k1_ec_pubkey_create(context(), &point, secret.data()) != 1) {
    std::fprintf(stderr, "fatal: invalid ephemeral secret\n");
    std::abort();
  }
  return serialize(point);
}

bool valid_public_key(ByteSpan bytes) {
  secp256k1_pubkey point;
  return parse(bytes, point);
}

std::optional<Bytes32> shared_secret(ByteSpan peer, const Bytes32& secret) {
  secp256k1_pubkey point;
  if (!parse(peer, point)) return std::nullopt;
  if (secp256k1_ec_pubkey_tweak_mul(context(), &point, secret.data()) != 1) return std::nullopt;
  PublicKey product = serialize(point);
  Bytes32 x;
  // Skips the 0x02/0x03 prefix byte, so the 32 bytes copied are the point's x-coordinate.
  std::memcpy(x.data(), product.data() + 1, 32);
  wipe_memory(product.data(), product.size());
  return x;
}

}  // namespace vusk::quib::detail
