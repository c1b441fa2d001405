// The verification point R = s·G − e·P computed through ECDSA recovery must
// equal the plain computation for every input, edge cases included.
#include "challenge_point.hpp"

#include <gtest/gtest.h>

#include <random>

#include "vusk/vsb3/schnorr.hpp"

namespace vusk::vsb3::detail {
namespace {

class ChallengePoint : public ::testing::Test {
 protected:
  Bytes32 random_scalar() {
    Bytes32 value;
    do {
      for (auto& b : value) b = static_cast<std::uint8_t>(rng_());
    } while (is_zero(value) || !less_than(value.data(), kOrder));
    return value;
  }
  // An even-y normalised key and its x.
  std::pair<Bytes32, Bytes32> random_key() {
    Bytes32 d = random_scalar();
    const Bytes32 px = get_verification_key(d).value();
    if (point_of(d)[0] == 0x03) {
      EXPECT_TRUE(secp256k1_ec_seckey_negate(secp_context(), d.data()));
    }
    return {d, px};
  }
  CompressedPoint point_of(const Bytes32& scalar) {
    secp256k1_pubkey point;
    EXPECT_TRUE(secp256k1_ec_pubkey_create(secp_context(), &point, scalar.data()));
    return serialize(point);
  }

  std::mt19937_64 rng_{2024};
};

TEST_F(ChallengePoint, RecoveryEqualsPlainComputation) {
  for (int i = 0; i < 300; ++i) {
    const auto [d, px] = random_key();
    const Bytes32 s = random_scalar();
    const Bytes32 e = random_scalar();
    const auto by_recovery = challenge_point_by_recovery(s, e, px);
    const auto by_parts = challenge_point_by_parts(s, e, px);
    ASSERT_TRUE(by_recovery && by_parts);
    EXPECT_EQ(*by_recovery, *by_parts) << i;
  }
}

TEST_F(ChallengePoint, MatchesKnownScalar) {
  // With P = d·G: s·G − e·P = (s − e·d)·G.
  for (int i = 0; i < 50; ++i) {
    const auto [d, px] = random_key();
    const Bytes32 s = random_scalar();
    const Bytes32 e = random_scalar();
    Bytes32 k = d;
    ASSERT_TRUE(secp256k1_ec_seckey_tweak_mul(secp_context(), k.data(), e.data()));
    ASSERT_TRUE(secp256k1_ec_seckey_negate(secp_context(), k.data()));
    ASSERT_TRUE(secp256k1_ec_seckey_tweak_add(secp_context(), k.data(), s.data()));
    EXPECT_EQ(challenge_point(s, e, px).value(), point_of(k));
  }
}

TEST_F(ChallengePoint, ZeroScalars) {
  const auto [d, px] = random_key();
  const Bytes32 s = random_scalar();
  const Bytes32 e = random_scalar();
  // s = 0: R = −e·P, reachable by both ways.
  const auto minus_e_p = challenge_point_by_recovery(Bytes32{}, e, px);
  ASSERT_TRUE(minus_e_p);
  EXPECT_EQ(*minus_e_p, challenge_point_by_parts(Bytes32{}, e, px).value());
  // e = 0: R = s·G, by parts only.
  EXPECT_EQ(challenge_point(s, Bytes32{}, px).value(), point_of(s));
  // Both 0: infinity.
  EXPECT_FALSE(challenge_point(Bytes32{}, Bytes32{}, px));
}

TEST_F(ChallengePoint, InfinityGivesNoPoint) {
  for (int i = 0; i < 20; ++i) {
    const auto [d, px] = random_key();
    const Bytes32 e = random_scalar();
    Bytes32 s = d;  // s = e·d makes s·G − e·P infinity
    ASSERT_TRUE(secp256k1_ec_seckey_tweak_mul(secp_context(), s.data(), e.data()));
    EXPECT_FALSE(challenge_point_by_recovery(s, e, px));
    EXPECT_FALSE(challenge_point_by_parts(s, e, px));
  }
}

TEST_F(ChallengePoint, KeyWithoutLiftGivesNoPoint) {
  // x = 0 and x = 5 are not x-coordinates of curve points.
  Bytes32 five{};
  five[31] = 5;
  for (const Bytes32& px : {Bytes32{}, five}) {
    EXPECT_FALSE(challenge_point(random_scalar(), random_scalar(), px));
    EXPECT_FALSE(challenge_point_by_parts(random_scalar(), random_scalar(), px));
  }
  EXPECT_FALSE(challenge_point_by_recovery(random_scalar(), random_scalar(), five));
}

TEST_F(ChallengePoint, KeyAtOrAboveOrderUsesPlainComputation) {
  // x = n is the x-coordinate of a curve point; no ECDSA r can name it.
  const Bytes32 px = kOrder;
  CompressedPoint encoded;
  encoded[0] = 0x02;
  std::copy(px.begin(), px.end(), encoded.begin() + 1);
  secp256k1_pubkey p;
  ASSERT_TRUE(secp256k1_ec_pubkey_parse(secp_context(), &p, encoded.data(), encoded.size()));

  const Bytes32 s = random_scalar();
  const Bytes32 e = random_scalar();
  const auto r = challenge_point(s, e, px);
  ASSERT_TRUE(r);
  // R + e·P must be s·G.
  secp256k1_pubkey r_point, e_p = p;
  ASSERT_TRUE(secp256k1_ec_pubkey_parse(secp_context(), &r_point, r->data(), r->size()));
  ASSERT_TRUE(secp256k1_ec_pubkey_tweak_mul(secp_context(), &e_p, e.data()));
  const secp256k1_pubkey* addends[2] = {&r_point, &e_p};
  secp256k1_pubkey sum;
  ASSERT_TRUE(secp256k1_ec_pubkey_combine(secp_context(), &sum, addends, 2));
  EXPECT_EQ(serialize(sum), point_of(s));

  Bytes64 sig{};
  sig[63] = 1;
  EXPECT_FALSE(schnorr_blake3_verify(sig, px, Bytes32{}));
}

}  // namespace
}  // namespace vusk::vsb3::detail
