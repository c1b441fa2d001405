/*
 * Looks up the repository's ring0 default key pair and keeps it for a session, decoding the
 * signing key once so replies can use the prepared form.
 */
#include "socket/reply_key.hpp"

#include "vusk/packet/build.hpp"
#include "vusk/vuskd/repository/keys.hpp"

namespace vusk::vuskd::socket {

std::shared_ptr<const RepoKeyPair> ReplyKeyCache::get(repository::Repository& repo) {
  // Only a found pair is kept: while the lookup returns nullptr, each call looks again.
  if (!pair_) pair_ = lookup_repo_key_pair(repo);
  return pair_;
}

std::shared_ptr<const RepoKeyPair> lookup_repo_key_pair(repository::Repository& repo) {
  std::optional<keys::KeyPair> found = keys::ring0_default_keypair(repo);
  if (!found) return nullptr;
  auto pair = std::make_shared<RepoKeyPair>(
      RepoKeyPair{std::move(found->verification_key), Secret(std::move(found->signing_key)),
                  std::nullopt});
  // A key that fails to prepare leaves `prepared` empty, but the pair is still returned.
  if (auto prepared = packet::prepare_signing_key(pair->signing_key.view())) {
    pair->prepared.emplace(std::move(*prepared));
  }
  return pair;
}

}  // namespace vusk::vuskd::socket
