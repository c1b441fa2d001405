/*
 * Finds the ring0 default key pair from what the repository stores under the admin key paths.
 * `ring0_default_keypair` lists the ring0 seal keys, then each key's TAIs, then each TAI's hashes,
 * and gathers every (TAI, key, hash) version. It picks the least of these versions and asks
 * `ring1_signing_key` for that key's Secret-Key header. Every listing and read uses a default
 * `acl::Identity`. A failed listing, an empty result or a missing secret gives nothing, not an
 * error.
 */
#include "vusk/common/fail.hpp"
#include "vusk/vuskd/repository/keys.hpp"

#include <algorithm>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "vusk/packet/packet.hpp"

namespace vusk::vuskd::keys {
namespace {

// The listing prefix. A key, a TAI and a trailing "/" are appended to it below to list one level
// deeper.
constexpr std::string_view kRing0Keys = "//repo/admin/ring1/ring0/keys/|/seal/";

// The entries of a listing with one final "/" dropped; none when the URC
// does not parse or the listing fails.
std::optional<std::vector<std::string>> list_names(repository::Repository& repository,
                                                   std::string text, bool require_dir) {
  auto urc = packet::URC::parse(std::move(text));
  if (!urc) return std::nullopt;
  auto entries = repository.list(*urc, acl::Identity());
  if (!entries) return std::nullopt;
  std::vector<std::string> names;
  for (std::string& entry : *entries) {
    // With `require_dir`, one entry without a trailing "/" makes the whole listing fail; it is not
    // skipped.
    if (require_dir && (entry.empty() || entry.back() != '/')) return std::nullopt;
    if (!entry.empty() && entry.back() == '/') entry.pop_back();
    names.push_back(std::move(entry));
  }
  return names;
}

}  // namespace

Result<std::string> ring1_signing_key(repository::Repository& repository,
                                      std::string_view ring1_name,
                                      std::string_view verification_key) {
  auto urc = packet::URC::parse(
      fmt::format("//repo/admin/ring1/{}/keys/|/seal/{}", ring1_name, verification_key));
  if (!urc) return Unexpected(std::move(urc).error().add_context("invalid key path"));
  auto bytes = repository.get(*urc, acl::Identity());
  if (!bytes) return Unexpected(std::move(bytes).error().add_context("key not found"));
  // Only the first Secret-Key custom header counts; any later one is never reached.
  const packet::Packet packet = packet::Packet::from_trusted(std::move(*bytes));
  for (const packet::HeaderPair& pair : packet.unpack().custom_headers()) {
    if (pair.name == "Secret-Key") return std::string(pair.value);
  }
  return fail("missing Secret-Key header");
}

std::optional<KeyPair> ring0_default_keypair(repository::Repository& repository) {
  auto keys = list_names(repository, std::string(kRing0Keys), true);
  if (!keys) return std::nullopt;
  // (TAI, key, hash): the key that signs replies must be the key that
  // validates setups, so equal TAIs fall to the smaller key text.
  std::vector<std::tuple<std::string, std::string, std::string>> versions;
  for (const std::string& key : *keys) {
    auto tais = list_names(repository, fmt::format("{}{}/", kRing0Keys, key), false);
    // A failed listing at any level ends the whole search with nothing, so a partial set of
    // versions is never ranked.
    if (!tais) return std::nullopt;
    for (const std::string& tai : *tais) {
      auto hashes = list_names(repository, fmt::format("{}{}/{}/", kRing0Keys, key, tai), false);
      if (!hashes) return std::nullopt;
      // The TAI is stored first so that the tuple order ranks by TAI before key.
      for (std::string& hash : *hashes) versions.emplace_back(tai, key, std::move(hash));
    }
  }
  if (versions.empty()) return std::nullopt;
  // Tuples compare their strings as text, field by field: ("100","b",h) against ("100","a",h)
  // picks key "a". Text order also puts "10" before "9".
  const auto& oldest = *std::min_element(versions.begin(), versions.end());
  const std::string& key = std::get<1>(oldest);
  auto signing_key = ring1_signing_key(repository, "ring0", key);
  if (!signing_key) return std::nullopt;
  return KeyPair{key, std::move(*signing_key)};
}

}  // namespace vusk::vuskd::keys
