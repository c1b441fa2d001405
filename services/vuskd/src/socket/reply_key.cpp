#include "vusk/vuskd/socket/reply_key.hpp"

#include <openssl/crypto.h>

#include "vusk/vuskd/repository/keys.hpp"

namespace vusk::vuskd::socket {

RepoKeyPair::~RepoKeyPair() { OPENSSL_cleanse(signing_key.data(), signing_key.size()); }

std::shared_ptr<const RepoKeyPair> ReplyKeyCache::get(repository::Repository& repo) {
  if (!pair_) pair_ = lookup_repo_key_pair(repo);
  return pair_;
}

std::shared_ptr<const RepoKeyPair> lookup_repo_key_pair(repository::Repository& repo) {
  std::optional<keys::KeyPair> found = keys::ring0_default_keypair(repo);
  if (!found) return nullptr;
  auto pair = std::make_shared<const RepoKeyPair>(std::move(found->verification_key),
                                                  found->signing_key);
  OPENSSL_cleanse(found->signing_key.data(), found->signing_key.size());
  return pair;
}

}  // namespace vusk::vuskd::socket
