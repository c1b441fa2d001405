/*
 * Converts between typed key texts and raw keys for Schnorr signing over BLAKE3. sign_plex decodes
 * a hash text and an '&'-typed signing key, signs the hash bytes, and returns the 'V'-typed
 * verification key with the base64 signature. The other two functions derive or generate keys and
 * encode them as typed texts.
 */
#include "vusk/packet/keys.hpp"

#include <cstdio>
#include <cstdlib>

#include "vusk/common/fail.hpp"
#include "vusk/vsb3/b64a.hpp"
#include "vusk/vsb3/schnorr.hpp"
#include "vusk/vsb3/typed_text.hpp"

namespace vusk::packet {

Result<SealSignature> sign_plex(std::string_view plex_hash, std::string_view signing_key) {
  auto hash = vsb3::t_b64a_h3_decode(plex_hash);
  if (!hash) return fail(hash.error().to_string());
  auto key = vsb3::t_b64a_h3_decode(signing_key);
  if (!key) return fail(key.error().to_string());
  // Only the key's type letter is checked; the hash text is accepted with any type letter.
  if (key->type != '&') return fail("Expected signing key to start with '&.'");
  auto signature = vsb3::schnorr_blake3_sign(key->bytes, hash->bytes);
  if (!signature) return fail("Sign error: {}", signature.error().to_string());
  return SealSignature{vsb3::t_b64a_h3_encode('V', signature->verification_key),
                       vsb3::b64a_encode(signature->sig)};
}

vsb3::Vsb3Result<std::string> get_verification_key(const Bytes32& signing_key) {
  auto key = vsb3::get_verification_key(signing_key);
  // The vsb3 error is passed through as it is rather than turned into a message.
  if (!key) return Unexpected(std::move(key).error());
  return vsb3::t_b64a_h3_encode('V', *key);
}

KeyTexts generate_signing_verifying_pair() {
  const Bytes32 signing_key = vsb3::generate_key();
  auto verification_key = vsb3::get_verification_key(signing_key);
  if (!verification_key) {
    // generate_key only returns valid scalars; this is a broken build.
    std::fputs("generated signing key has no verification key\n", stderr);
    // Aborting keeps the return a plain pair of texts with no error case.
    std::abort();
  }
  return {vsb3::t_b64a_h3_encode('&', signing_key), vsb3::t_b64a_h3_encode('V', *verification_key)};
}

}  // namespace vusk::packet
