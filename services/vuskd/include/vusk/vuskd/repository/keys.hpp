#pragma once
// The repository's keys, kept as packets of its own: a key packet is a Seal
// at //repo/admin/ring1/<name>/keys, sealed by the key it carries, whose
// Secret-Key header holds the signing key text. The key packets of ring1
// "ring0" are the repository's keys; the oldest is the repository key,
// which seals every response and signs every trusted setup.
//
// Both work on any backend through the Repository interface, as the
// internal identity.

#include <optional>
#include <string>
#include <string_view>

#include "vusk/common/result.hpp"
#include "vusk/vuskd/repository/repository.hpp"

namespace vusk::vuskd::keys {

struct KeyPair {
  std::string verification_key;  // "V." text
  std::string signing_key;       // "&." text
};

// The Secret-Key of the newest key packet that `verification_key` sealed
// for a ring1. Fails with "invalid key path" (over the URC parser's error),
// "key not found" (over the backend's error) or "missing Secret-Key header".
Result<std::string> ring1_signing_key(repository::Repository& repository,
                                      std::string_view ring1_name,
                                      std::string_view verification_key);

// The repository key and its signing key: of every stored version under
// //repo/admin/ring1/ring0/keys, the one with the smallest TAI text (equal
// TAIs: the smaller key text, then the smaller hash). None on any failure,
// including a repository key packet without Secret-Key.
std::optional<KeyPair> ring0_default_keypair(repository::Repository& repository);

}  // namespace vusk::vuskd::keys
