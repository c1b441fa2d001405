/*
 * Creates a new repository's first admin state and derives the password-based values it rests on.
 * run_bootstrap calls setup_default_ring0, which generates a signing key pair, derives the ring0
 * member key from the ring0 token through password_salt and an Argon2id token, and stores three
 * ring0 seals. It then adds the anyone and guest ring1 setups, signed by the same key. Each seal
 * is stored under an identity parsed from "<token>/ring0", and format_phc writes the parameters
 * used into the identity packet.
 */
#include "vusk/common/fail.hpp"
#include "vusk/vuskd/repository/bootstrap.hpp"

#include <argon2.h>

#include <array>
#include <vector>

#include <fmt/format.h>

#include "vusk/common/bytes.hpp"
#include "vusk/common/kdf_contexts.hpp"
#include "vusk/common/log.hpp"
#include "vusk/packet/build.hpp"
#include "vusk/packet/keys.hpp"
#include "vusk/packet/tai.hpp"
#include "vusk/vsb3/blake3.hpp"
#include "vusk/vsb3/typed_text.hpp"
#include "vusk/vuskd/acl/ring1_member_key.hpp"

namespace vusk::vuskd::repository::bootstrap {
namespace {

// The logger is a function-local static, so it is fetched once on first use and the same reference
// is returned afterwards.
const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = vusk::log::get("vuskd::repository::bootstrap");
  return log;
}

Result<acl::Identity> bootstrap_identity(std::string_view ring0_token) {
  return acl::Identity::parse(fmt::format("{}/ring0", ring0_token));
}

// Seals a packet at //repo/admin/<location> now and stores it as ring0.
Result<void> store_admin_seal(Repository& repository, const acl::Identity& identity,
                              std::string_view signing_key, std::string_view location,
                              std::initializer_list<packet::HeaderPair> headers) {
  const packet::Tai tai = packet::Tai::now();
  VUSK_ASSIGN_OR_RETURN(std::string seal, packet::create_seal(signing_key, "repo", "admin",
                                                              location, tai.text(), headers, ""));
  return repository.store(seal, identity);
}

}  // namespace

// Example: m=65536, t=3, p=4 gives "$argon2id$v=19$m=65536,t=3,p=4$", with no salt or hash fields
// after the last dollar sign.
std::string format_phc(const PhcParams& params) {
  return fmt::format("$argon2id$v=19$m={},t={},p={}$", params.m, params.t, params.p);
}

// The salt is the first 16 of the 32 bytes of a BLAKE3 derived key over
// "<ring1_name>/<repo_vkey>", so it changes with both the ring1 and the repository key, and it
// holds raw bytes rather than text.
std::string password_salt(std::string_view ring1_name, std::string_view repo_vkey) {
  const std::string material = fmt::format("{}/{}", ring1_name, repo_vkey);
  const Bytes32 key = vsb3::blake3_derive_key(kdf::kPasswordSalt, as_bytes(material));
  return std::string(reinterpret_cast<const char*>(key.data()), 16);
}

Result<std::string> compute_derived_token(std::string_view password, std::string_view salt,
                                          const PhcParams& params) {
  Bytes32 out{};
  // argon2id_hash_raw takes time cost, memory cost and parallelism in that order, so t, m and p
  // are passed reordered from the PHC text; the 32-byte output is then text-encoded.
  const int rc = argon2id_hash_raw(params.t, params.m, params.p, password.data(),
                                   password.size(), salt.data(), salt.size(), out.data(),
                                   out.size());
  if (rc != ARGON2_OK) return fail("Argon2 derivation failed: {}", argon2_error_message(rc));
  return vsb3::t_b64a_h3_encode('V', out);
}

Result<keys::KeyPair> setup_default_ring0(Repository& repository,
                                          std::optional<std::string_view> phc,
                                          std::string_view ring0_token) {
  VUSK_ASSIGN_OR_RETURN(const acl::Identity identity, bootstrap_identity(ring0_token));
  packet::KeyTexts pair = packet::generate_signing_verifying_pair();
  // Everything that can fail on the settings runs before the first store.
  PhcParams params;
  if (phc) {
    VUSK_ASSIGN_OR_RETURN(params, parse_phc(*phc));
  }
  VUSK_ASSIGN_OR_RETURN(
      const std::string token,
      compute_derived_token(ring0_token, password_salt("ring0", pair.verification_key), params));
  VUSK_ASSIGN_OR_RETURN(const std::string member,
                        acl::derive_ring1_member_key(token, "ring0", pair.verification_key));

  // The keys seal, the ring0 setup and the identity are stored in that order; if a later store
  // fails, the earlier seals stay stored and the error is returned.
  VUSK_TRY(store_admin_seal(repository, identity, pair.signing_key, "ring1/ring0/keys",
                            {{"Secret-Key", pair.signing_key}}));
  VUSK_TRY(store_admin_seal(repository, identity, pair.signing_key, "ring1/ring0/setup",
                            {{"Member", member}, {"Ring1-Name", "ring0"}}));
  // params is the default PhcParams when no PHC was given, so the identity records the same
  // parameters the token was derived with.
  const std::string phc_text = format_phc(params);
  VUSK_TRY(store_admin_seal(repository, identity, pair.signing_key, "identity",
                            {{"PHC", phc_text}, {"Repo-Name", "localhost"}}));
  return keys::KeyPair{std::move(pair.verification_key), std::move(pair.signing_key)};
}

Result<void> setup_default_anyone_ring1(Repository& repository, std::string_view signing_key,
                                        std::string_view ring0_token) {
  VUSK_ASSIGN_OR_RETURN(const acl::Identity identity, bootstrap_identity(ring0_token));
  return store_admin_seal(repository, identity, signing_key, "ring1/anyone/setup",
                          {{"ACL-Rule", ".w. //repo/admin/request/join/"},
                           {"ACL-Rule", "r.l //repo/route/app/"},
                           {"ACL-Rule", "r.l //repo/route/group/"},
                           {"ACL-Rule", "r.l //u/"},
                           {"Ring1-Name", "anyone"}});
}

Result<void> setup_default_guest_ring1(Repository& repository, std::string_view signing_key,
                                       std::string_view ring0_token) {
  VUSK_ASSIGN_OR_RETURN(const acl::Identity identity, bootstrap_identity(ring0_token));
  return store_admin_seal(repository, identity, signing_key, "ring1/guest/setup",
                          {{"Ring1-Name", "guest"}});
}

Result<void> run_bootstrap(Repository& repository, std::optional<std::string_view> phc,
                           std::string_view ring0_token) {
  vusk::log::info(*logger(), "No repo keys found. Auto-generating default repo key...");
  if (ring0_token == kDefaultRing0Token) {
    vusk::log::warn(*logger(),
                    "Bootstrapping ring0 with the built-in default token; choose your own");
  }
  VUSK_ASSIGN_OR_RETURN(keys::KeyPair pair, setup_default_ring0(repository, phc, ring0_token));
  vusk::log::info(*logger(), "Generated repo key: {}", pair.verification_key);
  vusk::log::info(*logger(), "Setting up default anyone ring1...");
  // The guest setup runs only when the anyone setup succeeded, and done carries whichever step
  // failed first.
  Result<void> done = setup_default_anyone_ring1(repository, pair.signing_key, ring0_token);
  if (done) {
    vusk::log::info(*logger(), "Anyone ring1 configured with default rules");
    vusk::log::info(*logger(), "Setting up default guest ring1...");
    done = setup_default_guest_ring1(repository, pair.signing_key, ring0_token);
    if (done) vusk::log::info(*logger(), "Guest ring1 configured");
  }
  // The signing key copy is zeroed on success and failure alike before returning; a failure in
  // setup_default_ring0 returns earlier, when no pair exists to clear.
  std::fill(pair.signing_key.begin(), pair.signing_key.end(), '\0');
  return done;
}

}  // namespace vusk::vuskd::repository::bootstrap
