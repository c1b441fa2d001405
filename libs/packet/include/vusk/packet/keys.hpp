#pragma once
// Key texts and the signature that turns a Plex hash into a Seal's header
// values.
//
//   signing key        "&.<b64a>.H3"
//   verification key   "V.<b64a>.H3"
//   signature          86 b64a characters

#include <string>
#include <string_view>

#include "vusk/common/bytes.hpp"
#include "vusk/common/result.hpp"
#include "vusk/vsb3/vsb3_error.hpp"

namespace vusk::packet {

// The values of a Seal's Seal-By and Seal-Sig lines.
struct SealSignature {
  std::string seal_by;   // verification key text
  std::string seal_sig;  // signature text
};

// Signs the 32 bytes of a hash text (any typed letter; only the bytes
// count) with a signing key text. Failures: the typed-text decoder's, in
// display form, for either text; "Expected signing key to start with '&.'";
// "Sign error: {}".
Result<SealSignature> sign_plex(std::string_view plex_hash, std::string_view signing_key);

// The "V." text of the verification key of a signing key. Fails with
// InvalidSecretKey when the bytes are 0 or not below the group order.
vsb3::Vsb3Result<std::string> get_verification_key(const Bytes32& signing_key);

struct KeyTexts {
  std::string signing_key;       // "&." text
  std::string verification_key;  // "V." text
};

// A new random key pair from the operating system's random source.
KeyTexts generate_signing_verifying_pair();

}  // namespace vusk::packet
