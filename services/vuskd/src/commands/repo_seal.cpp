/*
 * Builds the signed status reply that EXCHANGE and STREAM_PUB send. It looks up the repository's
 * ring0 key pair and writes a Seal over the data with Group "repo" and the caller's App. It then
 * reads the signer back out of that Seal and checks it against the pair.
 */
#include "commands/repo_seal.hpp"

#include <span>

#include <fmt/format.h>

#include "vusk/common/fail.hpp"
#include "vusk/packet/build.hpp"
#include "vusk/packet/packet.hpp"
#include "vusk/packet/tai.hpp"
#include "socket/reply_key.hpp"

namespace vusk::vuskd::commands {

Result<std::string> seal_repo_reply(repository::Repository& repo, std::string_view app,
                                    std::string_view data) {
  const std::shared_ptr<const socket::RepoKeyPair> pair = socket::lookup_repo_key_pair(repo);
  if (!pair) return fail(ErrorCode::NotFound, "NOT_FOUND ring0 keys");
  const std::string location = fmt::format("{}/0", *repo.get_repo_name());
  const packet::Tai now = packet::Tai::now();
  auto seal = packet::create_seal(pair->signing_key.view(), "repo", app, location, now.text(),
                                  std::span<const packet::HeaderPair>(), data);
  if (!seal) return fail(seal.error().message());
  // The signer is read from the finished Seal, so a signing key that does not belong to the pair's
  // verification key fails here instead of being sent.
  const auto seal_by = packet::Packet::from_trusted_view(*seal).unpack().seal_by;
  if (!seal_by || *seal_by != pair->verification_key) {
    return fail(ErrorCode::Internal, "INTERNAL repo key mismatch");
  }
  return std::move(*seal);
}

}  // namespace vusk::vuskd::commands
