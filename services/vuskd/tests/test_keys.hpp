#pragma once
// Key texts for the tests: real, decodable typed texts made from a seed byte.

#include <string>

#include "vusk/common/bytes.hpp"
#include "vusk/packet/keys.hpp"
#include "vusk/vsb3/schnorr.hpp"
#include "vusk/vsb3/typed_text.hpp"

namespace vusk::vuskd::testing {

inline Bytes32 seed_bytes(unsigned char seed) {
  Bytes32 bytes{};
  bytes.fill(seed);
  return bytes;
}

// "V." text of 32 bytes of `seed`; decodes, but is no key of a known signer.
inline std::string vkey_text(unsigned char seed) {
  return vsb3::t_b64a_h3_encode('V', seed_bytes(seed));
}

// A signing key ("&." text) and its verification key ("V." text).
struct TestSigner {
  std::string signing_key;
  std::string verification_key;
};

inline TestSigner signer(unsigned char seed) {
  const Bytes32 secret = seed_bytes(seed);
  auto vk = vsb3::get_verification_key(secret);
  return {vsb3::t_b64a_h3_encode('&', secret), vsb3::t_b64a_h3_encode('V', *vk)};
}

}  // namespace vusk::vuskd::testing
