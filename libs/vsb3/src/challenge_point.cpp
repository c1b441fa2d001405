#include "challenge_point.hpp"

#include <secp256k1_recovery.h>

namespace vusk::vsb3::detail {

// ECDSA recovery computes Q = r⁻¹·(s'·X − z·G), X being the lift of r with
// the y parity of the recovery id. With r = px, recovery id 0 (even y),
// s' = −e·px and z = −s·px this is Q = s·G − e·P, computed as one Strauss
// multi-multiplication instead of two full ones. All scalars here are
// public, so the variable-time scalar calls are fine.
std::optional<CompressedPoint> challenge_point_by_recovery(const Bytes32& s, const Bytes32& e,
                                                           const Bytes32& px) {
  const secp256k1_context* ctx = secp_context();
  std::array<std::uint8_t, 64> compact;
  std::copy(px.begin(), px.end(), compact.begin());
  std::uint8_t* s_prime = compact.data() + 32;
  std::copy(px.begin(), px.end(), s_prime);
  if (!secp256k1_ec_seckey_tweak_mul(ctx, s_prime, e.data())) return std::nullopt;
  if (!secp256k1_ec_seckey_negate(ctx, s_prime)) return std::nullopt;

  Bytes32 z{};  // stays 0 when s is 0
  if (!is_zero(s)) {
    z = px;
    if (!secp256k1_ec_seckey_tweak_mul(ctx, z.data(), s.data())) return std::nullopt;
    if (!secp256k1_ec_seckey_negate(ctx, z.data())) return std::nullopt;
  }

  secp256k1_ecdsa_recoverable_signature signature;
  if (!secp256k1_ecdsa_recoverable_signature_parse_compact(ctx, &signature, compact.data(), 0))
    return std::nullopt;
  secp256k1_pubkey q;
  // Fails when px has no lift or Q is infinity.
  if (!secp256k1_ecdsa_recover(ctx, &q, &signature, z.data())) return std::nullopt;
  return serialize(q);
}

std::optional<CompressedPoint> challenge_point_by_parts(const Bytes32& s, const Bytes32& e,
                                                        const Bytes32& px) {
  const secp256k1_context* ctx = secp_context();
  CompressedPoint encoded;
  encoded[0] = 0x02;
  std::copy(px.begin(), px.end(), encoded.begin() + 1);
  secp256k1_pubkey p;
  if (!secp256k1_ec_pubkey_parse(ctx, &p, encoded.data(), encoded.size())) return std::nullopt;

  secp256k1_pubkey terms[2];
  std::size_t count = 0;
  if (!is_zero(s)) {
    if (!secp256k1_ec_pubkey_create(ctx, &terms[count], s.data())) return std::nullopt;
    ++count;
  }
  if (!is_zero(e)) {
    terms[count] = p;
    if (!secp256k1_ec_pubkey_tweak_mul(ctx, &terms[count], e.data())) return std::nullopt;
    if (!secp256k1_ec_pubkey_negate(ctx, &terms[count])) return std::nullopt;
    ++count;
  }
  if (count == 0) return std::nullopt;  // 0·G − 0·P is infinity
  if (count == 1) return serialize(terms[0]);
  const secp256k1_pubkey* addends[2] = {&terms[0], &terms[1]};
  secp256k1_pubkey sum;
  if (!secp256k1_ec_pubkey_combine(ctx, &sum, addends, 2)) return std::nullopt;  // infinity
  return serialize(sum);
}

std::optional<CompressedPoint> challenge_point(const Bytes32& s, const Bytes32& e,
                                               const Bytes32& px) {
  // px ≥ n (about 2⁻¹²⁸ of keys) cannot serve as an ECDSA r, and e = 0
  // cannot serve as s'; px = 0 has no lift and is refused by either way.
  if (!is_zero(px) && less_than(px.data(), kOrder) && !is_zero(e))
    return challenge_point_by_recovery(s, e, px);
  return challenge_point_by_parts(s, e, px);
}

}  // namespace vusk::vsb3::detail
