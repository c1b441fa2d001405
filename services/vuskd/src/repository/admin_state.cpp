/*
 * Builds the access-control state from admin packets through a caller-supplied Reader, so this
 * code only lists, resolves and reconstructs through its callbacks. load_acl walks the ring1 names
 * under //repo/admin/ring1/ and then every top-level group, checks each setup's signature against
 * the ring0 key, and hands its custom headers to a fresh AclManager. read_ring2_setup does the
 * same for one group on demand. identity_of pulls the name and PHC from the identity packet.
 * classify_index_event maps a watch line to the loads that must rerun.
 */
#include "admin_state.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "vusk/common/fail.hpp"
#include "vusk/packet/packet.hpp"

namespace vusk::vuskd::repository::admin {
namespace {

namespace sv = setup_validation;

// Copies every custom header into owned strings, keeping duplicates and order, so the pairs
// outlive the packet view over packet_bytes.
acl::HeaderPairs owned_headers(std::string_view packet_bytes) {
  const packet::Packet packet = packet::Packet::from_trusted_view(packet_bytes);
  acl::HeaderPairs pairs;
  for (const packet::HeaderPair& h : packet.unpack().custom_headers()) {
    pairs.emplace_back(std::string(h.name), std::string(h.value));
  }
  return pairs;
}

// Returns the value of the first custom header whose name matches exactly; later duplicates are
// ignored.
std::optional<std::string> first_header(std::string_view packet_bytes, std::string_view name) {
  const packet::Packet packet = packet::Packet::from_trusted_view(packet_bytes);
  for (const packet::HeaderPair& h : packet.unpack().custom_headers()) {
    if (h.name == name) return std::string(h.value);
  }
  return std::nullopt;
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The children of a coordinate: its listing entries ending in "/", without
// it. "|/" says the location itself has versions; it names nothing below.
std::vector<std::string> child_names(const Reader& reader, std::string_view urc_text) {
  std::vector<std::string> names;
  auto urc = packet::URC::parse(std::string(urc_text));
  // An unparsable coordinate or a failed listing gives an empty list, so the caller loads nothing
  // for it rather than failing.
  if (!urc) return names;
  auto entries = reader.list(*urc);
  if (!entries) return names;
  for (std::string& e : *entries) {
    // Example: entries "alice/", "|/" and "notes" yield just "alice"; an empty entry is skipped
    // before back() is read.
    if (!e.empty() && e.back() == '/' && e != "|/") {
      e.pop_back();
      names.push_back(std::move(e));
    }
  }
  return names;
}

void load_ring1(const Reader& reader, spdlog::logger& log, acl::AclManager& manager,
                const std::string& name) {
  auto urc = packet::URC::parse(fmt::format("//repo/admin/ring1/{}/setup/|", name));
  if (!urc) {
    vusk::log::error(log, "Invalid URC for ring1 {}: {}", name, urc.error().message());
    return;
  }
  auto resolved = reader.resolve(*urc);
  if (!resolved) {
    vusk::log::error(log, "Failed to resolve ring1 setup for {}: {}", name, resolved.error().message());
    return;
  }
  if (!*resolved) {
    vusk::log::debug(log, "No setup packet found for ring1: {}", name);
    return;
  }
  auto bytes = reader.reconstruct(**resolved);
  if (!bytes) {
    vusk::log::error(log, "Failed to reconstruct packet for {}: {}", name, bytes.error().message());
    return;
  }
  std::optional<std::string_view> repo_vkey;
  if (reader.ring0_oldest_key) repo_vkey = *reader.ring0_oldest_key;
  const acl::HeaderPairs pairs = owned_headers(*bytes);
  auto valid = sv::validate_ring1_setup_signature(name, *bytes, ring0_key_of(reader.ring0_oldest_key),
                                                  reader.is_ring0_key);
  if (valid) {
    auto loaded = manager.load_ring1_config_from_headers(name, pairs, repo_vkey);
    if (!loaded) {
      vusk::log::error(log, "Failed to load ring1 config for {}: {}", name, loaded.error().message());
    }
    return;
  }
  vusk::log::error(log, "Invalid ring1 setup for {}: {}", name, valid.error().message());
  (void)manager.load_ring1_config_from_headers(name, pairs, repo_vkey);
  manager.invalidate_ring1(name, valid.error().message());
}

// The group's setup packet, whole; nullopt when there is none or it cannot
// be read.
std::optional<std::string> ring2_setup_packet(const Reader& reader, std::string_view group) {
  // Any failure, from parsing through reconstruction, collapses to nullopt, so load_acl treats an
  // unreadable setup like a missing one.
  auto urc = packet::URC::parse(fmt::format("//{}/admin/setup", group));
  if (!urc) return std::nullopt;
  auto resolved = reader.resolve(*urc);
  if (!resolved || !*resolved) return std::nullopt;
  auto bytes = reader.reconstruct(**resolved);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace

sv::Ring0Key ring0_key_of(const std::optional<std::string>& oldest) {
  if (oldest) return sv::Ring0OldestKey{*oldest};
  return sv::NoRing0Key{};
}

std::shared_ptr<acl::AclManager> load_acl(const Reader& reader, spdlog::logger& log) {
  vusk::log::debug(log, "Loading ACL configuration");
  const auto& oldest = reader.ring0_oldest_key;
  vusk::log::debug(log, "Ring0 oldest key: {}", oldest ? fmt::format("Some({})", *oldest) : "None");
  auto manager = std::make_shared<acl::AclManager>();

  // Ring1 setups load before any group's ring2 setup, into a manager that no other code holds
  // until it is returned.
  const std::vector<std::string> ring1_names = child_names(reader, "//repo/admin/ring1/");
  vusk::log::debug(log, "ACL ring1 names: [{}]", fmt::join(ring1_names, ", "));
  for (const std::string& name : ring1_names) load_ring1(reader, log, *manager, name);

  for (const std::string& group : child_names(reader, "//")) {
    const auto bytes = ring2_setup_packet(reader, group);
    if (!bytes) continue;
    // A ring2 setup must be signed by ring0; one that fails is logged and left out entirely,
    // unlike an invalid ring1 setup, which stays as invalidated.
    auto valid = sv::validate_signed_by_ring0(*bytes, ring0_key_of(oldest), group, "ring2 setup");
    if (!valid) {
      vusk::log::error(log, "Invalid ring2 setup for {}: {}", group, valid.error().message());
      continue;
    }
    auto loaded = manager->load_ring2_config_from_headers(group, owned_headers(*bytes));
    if (!loaded) {
      vusk::log::error(log, "Failed to load ring2 config for {}: {}", group, loaded.error().message());
    }
  }
  return manager;
}

Result<acl::HeaderPairs> read_ring2_setup(const Reader& reader, std::string_view group) {
  VUSK_ASSIGN_OR_RETURN(const packet::URC urc,
                        packet::URC::parse(fmt::format("//{}/admin/setup", group)));
  // Unlike load_acl, every parse, resolve and reconstruct error is returned to the caller instead
  // of being logged and skipped.
  VUSK_ASSIGN_OR_RETURN(const std::optional<std::string> hash, reader.resolve(urc));
  if (!hash) return fail("Ring2 setup not found for {}", group);
  VUSK_ASSIGN_OR_RETURN(const std::string bytes, reader.reconstruct(*hash));
  return sv::validate_ring2_and_extract_headers(group, bytes, ring0_key_of(reader.ring0_oldest_key));
}

RepoIdentity identity_of(std::string_view packet_bytes) {
  return {first_header(packet_bytes, "Repo-Name").value_or("localhost"),
          first_header(packet_bytes, "PHC")};
}

IndexEventEffects classify_index_event(std::string_view line) {
  IndexEventEffects effects;
  if (line.size() < 4 || line.substr(1, 3) != " //") {
    effects.malformed = true;
    return effects;
  }
  const std::string_view coordinate = line.substr(4);
  const std::size_t first_slash = coordinate.find('/');
  const std::string_view group = coordinate.substr(0, first_slash);
  // Example: "chat/admin/members/k1" gives group "chat" and after_group "admin/members/k1"; with
  // no slash, after_group stays empty and no group rule matches.
  const std::string_view after_group =
      first_slash == std::string_view::npos ? std::string_view() : coordinate.substr(first_slash + 1);
  if (starts_with(coordinate, "repo/admin/ring1/")) {
    // 17 is the length of "repo/admin/ring1/"; for "repo/admin/ring1/guest/setup/|/x", rest is
    // "guest/setup/|/x", and the text after its first slash starts with "setup/", so the ACL
    // reloads.
    const std::string_view rest = coordinate.substr(17);
    const std::size_t slash = rest.find('/');
    if (slash != std::string_view::npos && starts_with(rest.substr(slash + 1), "setup/")) {
      effects.reload_acl = true;
    }
  }
  if (starts_with(coordinate, "repo/admin/ring1/ring0/keys/")) effects.reload_acl = true;
  // The repo group is excluded from the ring2 and members rules, and one line can set several
  // effects at once.
  if (group != "repo" && starts_with(after_group, "admin/setup/")) effects.reload_acl = true;
  if (group != "repo" && starts_with(after_group, "admin/members/")) {
    effects.members_group = std::string(group);
  }
  effects.reload_identity = starts_with(coordinate, "repo/admin/identity/|/");
  return effects;
}

}  // namespace vusk::vuskd::repository::admin
