/*
 * Extends the in-memory membership fake with the data that sessions look up. add_repo_key stores a
 * self-signed ring0 key Seal and registers the three listings a key lookup walks, so the lookup
 * finds that Seal's hash. list and tips answer only URC texts set beforehand. Both record every
 * text they are asked about in `listed_`, in order, even when the lookup fails. Ring1 and Ring2
 * configs and the PHC come from their own maps and optional.
 */
#include "session_fake_repository.hpp"

#include "vusk/packet/build.hpp"

#include "vusk/common/fail.hpp"

namespace vusk::vuskd::testing {

void SessionFakeRepository::add_repo_key(const TestSigner& key, const std::string& tai) {
  const std::string hash =
      put(packet::create_seal(key.signing_key, "repo", "admin", "ring1/ring0/keys", tai,
                              {{"Secret-Key", key.signing_key}}, "")
              .value());
  // The listings a key lookup walks: signer keys, their TAIs, the hashes.
  const std::string keys = "//repo/admin/ring1/ring0/keys/|/seal/";
  // The levels are the key under the keys prefix, then the TAI under that key, then the Seal's
  // hash under that TAI. This mirrors the path a lookup walks.
  lists_[keys].push_back(key.verification_key + "/");
  lists_[keys + key.verification_key + "/"].push_back(tai + "/");
  lists_[keys + key.verification_key + "/" + tai + "/"].push_back(hash);
}

std::shared_ptr<const std::string> SessionFakeRepository::get_repo_phc() {
  // Returns null until set_phc is called. After that, each call returns a new shared copy.
  if (!phc_) return nullptr;
  return std::make_shared<const std::string>(*phc_);
}

Result<std::vector<std::string>> SessionFakeRepository::list(const packet::URC& urc,
                                                             const acl::Identity&) {
  listed_.push_back(urc.text());
  if (auto it = lists_.find(urc.text()); it != lists_.end()) return it->second;
  // Any URC text not set with set_list gets a FORBIDDEN error, just as a missing permission would.
  return fail("FORBIDDEN: no list permission");
}

Result<std::vector<std::string>> SessionFakeRepository::tips(const packet::URC& urc,
                                                             const acl::Identity&) {
  listed_.push_back(urc.text());
  if (auto it = tips_.find(urc.text()); it != tips_.end()) return it->second;
  return fail("no tips here");
}

Result<acl::Ring1Config> SessionFakeRepository::get_ring1_config(std::string_view name) {
  if (auto it = ring1_.find(name); it != ring1_.end()) return it->second;
  return fail("Ring1 config not found for {}", name);
}

Result<acl::Ring2Config> SessionFakeRepository::get_ring2_config(std::string_view group) {
  if (auto it = ring2_.find(group); it != ring2_.end()) return it->second;
  return fail("Ring2 setup not found for {}", group);
}

}  // namespace vusk::vuskd::testing
