#include "vusk/vuskd/socket/reply_key.hpp"

#include <openssl/crypto.h>

#include "vusk/packet/packet.hpp"
#include "vusk/vuskd/commands/coord_scan.hpp"

namespace vusk::vuskd::socket {

RepoKeyPair::~RepoKeyPair() { OPENSSL_cleanse(signing_key.data(), signing_key.size()); }

std::shared_ptr<const RepoKeyPair> ReplyKeyCache::get(repository::Repository& repo) {
  if (!pair_) pair_ = lookup_repo_key_pair(repo);
  return pair_;
}

std::shared_ptr<const RepoKeyPair> lookup_repo_key_pair(repository::Repository& repo) {
  constexpr std::string_view kKeys = "//repo/admin/ring1/ring0/keys/|/seal/";
  auto oldest = commands::find_oldest_at_coordinate(repo, kKeys);
  if (!oldest || !*oldest) return nullptr;
  auto urc = packet::URC::parse(std::string(kKeys) + **oldest);
  if (!urc) return nullptr;
  auto bytes = repo.get(*urc, acl::Identity(acl::Internal{}));
  if (!bytes) return nullptr;
  const packet::Packet packet = packet::Packet::from_trusted_view(*bytes);
  std::shared_ptr<const RepoKeyPair> pair;
  for (const packet::HeaderPair& h : packet.unpack().custom_headers()) {
    if (h.name == "Secret-Key") {
      pair = std::make_shared<const RepoKeyPair>(**oldest, std::string(h.value));
      break;
    }
  }
  OPENSSL_cleanse(bytes->data(), bytes->size());
  return pair;
}

}  // namespace vusk::vuskd::socket
