/*
 * Checks retry tokens through a table. A token issued at t0 for one key, original connection id
 * and address is accepted only under that same key and address, at times from t0 through t0 plus
 * lifetime, and then gives back the original connection id. Tokens that are altered, truncated or
 * empty, or checked under another key, are rejected.
 */
#include "vusk/quib/retry_token.hpp"

#include "vusk/quib/connection.hpp"

#include <gtest/gtest.h>

namespace vusk::quib {
namespace {

TEST(RetryToken, AcceptsOnlyItsOwnFreshTokenFromItsAddress) {
  Bytes32 master{};
  master[0] = 1;
  const VuskHandshakeTokenKey key(master);
  const VuskHandshakeTokenKey other_key(Bytes32{});
  const std::string odcid = "0123456789abcdef";
  const std::string address("4\x7f\x00\x00\x01\x12\x34", 7);
  const std::uint64_t t0 = 1'000'000 * kSecond;
  const Timestamp lifetime = 10 * kSecond;
  const std::string token = issue_retry_token(key, as_bytes(odcid), as_bytes(address), t0);

  struct Case {
    const char* name;
    const VuskHandshakeTokenKey* key;
    std::string token;
    std::string address;
    std::uint64_t now;
    bool valid;
  };
  std::string flipped = token;
  // Flipping the low bit of the middle byte changes the token without changing its length, so only
  // the integrity check can reject it.
  flipped[flipped.size() / 2] ^= 1;
  // The lifetime bound is inclusive: t0 plus lifetime passes and one tick later fails. Any time
  // before t0 fails too.
  const Case cases[] = {
      {"fresh", &key, token, address, t0 + kSecond, true},
      {"at_lifetime", &key, token, address, t0 + lifetime, true},
      {"expired", &key, token, address, t0 + lifetime + 1, false},
      {"from_the_future", &key, token, address, t0 - 1, false},
      {"other_address", &key, token, std::string("4\x7f\x00\x00\x01\x12\x35", 7), t0, false},
      {"other_key", &other_key, token, address, t0, false},
      {"flipped_byte", &key, flipped, address, t0, false},
      {"truncated", &key, token.substr(0, token.size() - 1), address, t0, false},
      {"empty", &key, "", address, t0, false},
  };
  for (const Case& c : cases) {
    auto odcid_back = check_retry_token(*c.key, as_bytes(c.token), as_bytes(c.address), c.now, lifetime);
    EXPECT_EQ(odcid_back.has_value(), c.valid) << c.name;
    if (odcid_back) {
      EXPECT_EQ(*odcid_back, odcid) << c.name;
    }
  }
}

}  // namespace
}  // namespace vusk::quib
