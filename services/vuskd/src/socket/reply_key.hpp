#pragma once
// The repository key pair that signs replies, looked up once per session.
//
// A session's greeting fixes the key its client accepts replies from, so a
// session keeps the pair it found first instead of looking it up for every
// reply. No pair is kept while the repository has none.

#include <memory>
#include <optional>
#include <string>

#include "vusk/common/result.hpp"
#include "vusk/common/secret.hpp"
#include "vusk/vsb3/schnorr.hpp"
#include "vusk/vuskd/repository/repository.hpp"

namespace vusk::vuskd::socket {

struct RepoKeyPair {
  std::string verification_key;  // "V." text
  Secret signing_key;            // "&." text
  // The signing key made ready once, so that each reply skips deriving
  // its point; none when the text does not decode (replies then fail).
  std::optional<vsb3::KeyPair> prepared;
};

class ReplyKeyCache {
 public:
  // The pair, or nothing when the repository has no ring0 key.
  std::shared_ptr<const RepoKeyPair> get(repository::Repository& repo);

 private:
  std::shared_ptr<const RepoKeyPair> pair_;
};

// The repository's oldest ring0 key pair, fetched now; nothing when none
// is stored.
std::shared_ptr<const RepoKeyPair> lookup_repo_key_pair(repository::Repository& repo);

}  // namespace vusk::vuskd::socket
