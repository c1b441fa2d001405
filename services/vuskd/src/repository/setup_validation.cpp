/*
 * Checks that admin setup packets were sealed by the right ring0 key, and turns a ring2 setup into
 * ACL header pairs. Each check reads the Seal-By header through require_seal_by and matches it
 * against a Ring0Key variant. BootstrapInProgress skips the check with a debug log, NoRing0Key
 * fails as unreadable, and Ring0OldestKey supplies the key the seal must match. Ring0's own setup
 * is the exception: any key that is_ring0_key accepts may seal it. merge_ring2_into_acl applies
 * the extracted headers to a copy, so the given manager is never changed.
 */
#include "vusk/vuskd/repository/setup_validation.hpp"

#include "vusk/common/fail.hpp"
#include "vusk/common/log.hpp"
#include "vusk/packet/headers.hpp"
#include "vusk/packet/packet.hpp"
#include "vusk/packet/packet_type.hpp"

namespace vusk::vuskd::repository::setup_validation {
namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = vusk::log::get("vuskd::repository::setup_validation");
  return log;
}

Unexpected<Error> unreadable_key(std::string_view label, std::string_view name) {
  return fail("{} for {} cannot be checked: no ring0 key is readable", label, name);
}

}  // namespace

// Only Ring0OldestKey yields a key; bootstrap and NoRing0Key both give nullopt.
std::optional<std::string_view> known_key(const Ring0Key& ring0) {
  if (const auto* oldest = std::get_if<Ring0OldestKey>(&ring0)) return oldest->key;
  return std::nullopt;
}

Result<std::string> require_seal_by(std::string_view packet_bytes, std::string_view label) {
  const auto type = packet::markline_packet_type(packet_bytes);
  // Anything but a Seal packet fails with the caller's label, including bytes whose type cannot be
  // read.
  if (!type || *type != packet::PacketType::Seal) return fail("{} must be a Seal packet", label);
  packet::Headers headers(packet_bytes);
  // The first Seal-By header wins; any later duplicate is never looked at.
  while (const auto pair = headers.next()) {
    if (pair->name == "Seal-By") return std::string(pair->value);
  }
  return fail("Seal missing Seal-By header");
}

Result<void> validate_signed_by_ring0(std::string_view packet_bytes, const Ring0Key& ring0,
                                      std::string_view name, std::string_view label) {
  if (std::holds_alternative<BootstrapInProgress>(ring0)) {
    vusk::log::debug(
        *logger(),
        "Skipping {} signature validation for {} (bootstrap — ring0 keys not yet created)", label,
        name);
    return {};
  }
  const auto* oldest = std::get_if<Ring0OldestKey>(&ring0);
  if (!oldest) return unreadable_key(label, name);
  VUSK_ASSIGN_OR_RETURN(const std::string signer, require_seal_by(packet_bytes, label));
  // Only the oldest ring0 key counts here, so a packet sealed by any other ring0 key fails.
  if (signer != oldest->key) {
    return fail("{} must be signed by ring0's oldest key '{}', but was signed by '{}'", label,
                oldest->key, signer);
  }
  return {};
}

Result<void> validate_ring1_setup_signature(std::string_view ring1_name,
                                            std::string_view packet_bytes, const Ring0Key& ring0,
                                            const IsRing0Key& is_ring0_key) {
  // Every ring1 except ring0 follows the same rule as a ring2 setup: it must be sealed by ring0's
  // oldest key.
  if (ring1_name != "ring0")
    return validate_signed_by_ring0(packet_bytes, ring0, ring1_name, "setup");
  if (std::holds_alternative<BootstrapInProgress>(ring0)) {
    vusk::log::debug(*logger(),
                     "Skipping ring0 setup validation (bootstrap — ring0 keys not yet created)");
    return {};
  }
  if (std::holds_alternative<NoRing0Key>(ring0)) return unreadable_key("ring0 setup", ring1_name);
  VUSK_ASSIGN_OR_RETURN(const std::string signer, require_seal_by(packet_bytes, "ring0 setup"));
  // An empty is_ring0_key callback rejects every signer.
  if (!is_ring0_key || !is_ring0_key(signer)) {
    return fail("ring0 setup must be self-signed, but Seal-By '{}' is not a ring0 key", signer);
  }
  return {};
}

Result<acl::HeaderPairs> validate_ring2_and_extract_headers(std::string_view group,
                                                            std::string_view packet_bytes,
                                                            const Ring0Key& ring0) {
  if (auto valid = validate_signed_by_ring0(packet_bytes, ring0, group, "ring2 setup"); !valid) {
    // The signature error is rewrapped as ErrorCode::Invalid, with its message prefixed by
    // "INVALID config:".
    return fail(ErrorCode::Invalid, "INVALID config: {}", valid.error().message());
  }
  // Only a stored packet reaches here (a backend rebuilt it from its own
  // parts), so its lines stand where validation put them.
  const packet::Packet packet = packet::Packet::from_trusted_view(packet_bytes);
  const packet::Unpacked unpacked = packet.unpack();
  acl::HeaderPairs pairs;
  for (const packet::HeaderPair& pair : unpacked.custom_headers()) {
    pairs.emplace_back(std::string(pair.name), std::string(pair.value));
  }
  // The standard fields follow the custom headers under fixed names, each added only when the
  // packet has it.
  if (unpacked.group) pairs.emplace_back("Group", std::string(*unpacked.group));
  if (unpacked.app) pairs.emplace_back("App", std::string(*unpacked.app));
  if (unpacked.location) pairs.emplace_back("Location", std::string(*unpacked.location));
  if (unpacked.tai) pairs.emplace_back("TAI", std::string(*unpacked.tai));
  return pairs;
}

Result<acl::AclManager> merge_ring2_into_acl(const acl::AclManager& acl, std::string_view group,
                                             const acl::HeaderPairs& headers) {
  // Loading into a copy means a failed load returns its error and leaves the caller's manager
  // untouched.
  acl::AclManager copy = acl;
  VUSK_TRY(copy.load_ring2_config_from_headers(group, headers));
  return copy;
}

}  // namespace vusk::vuskd::repository::setup_validation
