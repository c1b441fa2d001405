/*
 * Keeps the ring1 and ring2 access setups in maps keyed by name or group, and decides each read,
 * write or list on a coordinate for an identity. Loading replaces a map entry; a setup that fails
 * to load is stored as an invalid one, so later checks for that name fail instead of using stale
 * rules. check_permission tries its steps in a fixed order: malformed coordinate, Internal and
 * ring0, ring1s without a setup, host defaults, join replies and member lists, the identity's own
 * rules, the "anyone" rules, then refusal. authenticate_at sets the ring1_exists flag that
 * get_acl_config and check_permission read, so it must run before them.
 */
#include "vusk/vuskd/acl/acl_manager.hpp"

#include <fmt/format.h>

#include "vusk/common/fail.hpp"
#include "vusk/common/log.hpp"
#include "vusk/common/redact.hpp"

namespace vusk::vuskd::acl {
namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = vusk::log::get("vuskd::acl::manager");
  return log;
}

bool is_read_or_list(AclOperation op) {
  return op == AclOperation::Read || op == AclOperation::List;
}

// Allow or deny for one operation, from the three decisions of a row.
std::optional<bool> row(AclOperation op, std::optional<bool> read, std::optional<bool> write,
                        std::optional<bool> list) {
  switch (op) {
    case AclOperation::Read:
      return read;
    case AclOperation::Write:
      return write;
    case AclOperation::List:
      return list;
  }
  // Reached only for a value outside the three operations, which is denied.
  return false;
}

// Returns the address of the mapped value, or nullptr when the key is absent; a std::string is
// built from the key for the lookup.
template <class Map>
auto find_entry(const Map& map, std::string_view key) -> decltype(&map.begin()->second) {
  const auto it = map.find(std::string(key));
  return it == map.end() ? nullptr : &it->second;
}

// Checks one rule set where a denial hands over to the next step: nullopt
// means "denied, go on".
std::optional<Result<bool>> try_rule_set(const AclConfig& config, AclOperation op,
                                         std::string_view coordinate) {
  // An error of the rule set, such as an invalid setup, ends the caller's search as the answer;
  // only a plain denial lets it go on.
  auto allowed = config.check_permission(op, coordinate);
  if (!allowed) return Result<bool>(Unexpected(std::move(allowed).error()));
  if (*allowed) return Result<bool>(true);
  return std::nullopt;
}

}  // namespace

// Nullopt means no default applies and the rules decide. For example,
// "//repo/admin/ring1/alice/keys/x" gives rest "alice/keys/x" and second segment "keys", so
// nullopt; "//repo/admin/ring1/alice/info" allows read, denies write and leaves list to the rules.
std::optional<bool> check_default_host_rules(std::string_view coordinate, AclOperation op) {
  // Tested before the wider ring1 prefix below, so ring0's own packets get no read permission from
  // that prefix.
  if (coordinate.starts_with("//repo/admin/ring1/ring0/")) return false;
  if (coordinate.starts_with("//repo/admin/request/join/")) return row(op, false, true, false);
  if (constexpr std::string_view ring1 = "//repo/admin/ring1/"; coordinate.starts_with(ring1)) {
    // A ring1's key packets are left to the rules: the segment after the
    // ring1 name is "keys".
    const std::string_view rest = coordinate.substr(ring1.size());
    // Without a slash after the ring1 name, as in "//repo/admin/ring1/alice", the ring1 row
    // applies.
    if (const std::size_t slash = rest.find('/'); slash != std::string_view::npos) {
      std::string_view second = rest.substr(slash + 1);
      second = second.substr(0, second.find('/'));
      if (second == "keys") return std::nullopt;
    }
    return row(op, true, false, std::nullopt);
  }
  // An exact match or a path below it; "//repo/admin/identityX" is not covered.
  if (coordinate == "//repo/admin/identity" || coordinate.starts_with("//repo/admin/identity/")) {
    return row(op, true, false, std::nullopt);
  }
  return std::nullopt;
}

Result<void> AclManager::load_ring1_config_from_headers(std::string_view name,
                                                        const HeaderPairs& headers,
                                                        std::optional<std::string_view> repo_vkey) {
  auto config = Ring1Config::from_headers(name, headers, repo_vkey);
  if (!config) {
    vusk::log::error(*logger(), "Invalid Ring1 {}: {}", name, config.error().message());
    // Replaces any earlier valid setup under this name, so its checks fail with "INVALID config"
    // rather than using the old rules.
    Ring1Config invalid{AclConfig::invalid(std::string(name), config.error().message()), {}};
    ring1_.insert_or_assign(std::string(name), std::move(invalid));
    return Unexpected(std::move(config).error());
  }
  ring1_.insert_or_assign(std::string(name), std::move(*config));
  return {};
}

Result<void> AclManager::load_ring2_config_from_headers(std::string_view group,
                                                        const HeaderPairs& headers) {
  auto config = Ring2Config::from_headers(group, headers);
  if (!config) {
    vusk::log::error(*logger(), "Invalid Ring2 {}: {}", group, config.error().message());
    Ring2Config invalid{AclConfig::invalid(std::string(group), config.error().message())};
    ring2_.insert_or_assign(std::string(group), std::move(invalid));
    return Unexpected(std::move(config).error());
  }
  ring2_.insert_or_assign(std::string(group), std::move(*config));
  return {};
}

// The rules are kept but every later check against them fails with this error; false when no setup
// of that name is loaded.
bool AclManager::invalidate_ring1(std::string_view name, std::string error) {
  const auto it = ring1_.find(std::string(name));
  if (it == ring1_.end()) return false;
  it->second.acl.valid = false;
  it->second.acl.error = std::move(error);
  return true;
}

// Identities other than Ring1 pass untouched. Expiry is compared as text: the setup has expired
// once its Expires text is not greater than now_tai.
Result<void> AclManager::authenticate_at(Identity& identity, std::string_view now_tai) const {
  Ring1* ring1 = identity.get_if<Ring1>();
  if (!ring1) return {};
  const Ring1Config* config = get_ring1_config(ring1->ring1_name);
  ring1->ring1_exists = config != nullptr;
  if (!config) return {};
  return config->acl.check_expired_at("ring1", now_tai);
}

const AclConfig* AclManager::get_acl_config(const Identity& identity) const {
  if (const Ring1* r = identity.get_if<Ring1>()) {
    // A ring1 marked absent gets no rules, even if its setup was loaded later, until
    // authenticate_at runs again.
    if (!r->ring1_exists) return nullptr;
    const Ring1Config* config = get_ring1_config(r->ring1_name);
    return config ? &config->acl : nullptr;
  }
  if (const Ring2* r = identity.get_if<Ring2>()) {
    const Ring2Config* config = get_ring2_config(r->group_name);
    return config ? &config->acl : nullptr;
  }
  // Guests of any group share the ring1 setup named "guest".
  if (identity.get_if<Ring2Guest>()) {
    const Ring1Config* config = get_ring1_config("guest");
    return config ? &config->acl : nullptr;
  }
  return nullptr;
}

const Ring1Config* AclManager::get_ring1_config(std::string_view name) const {
  return find_entry(ring1_, name);
}

const Ring2Config* AclManager::get_ring2_config(std::string_view group) const {
  return find_entry(ring2_, group);
}

Result<bool> AclManager::check_permission(const Identity& identity, AclOperation op,
                                          std::string_view coordinate) const {
  // Every caller passes a URC text, a watch prefix or a coordinate it built
  // with "//"; refuse anything else instead of matching it.
  if (!coordinate.starts_with("//")) {
    return fail("Rejecting ACL check for malformed coordinate without leading '//': {}",
                redact_secrets(coordinate));
  }
  if (identity.is_internal()) return true;

  if (const Ring1* r = identity.get_if<Ring1>()) {
    // Ring0 skips the host defaults, including the refusal on its own key coordinates.
    if (r->ring1_name == "ring0") return true;
    if (r->ring1_name != "anyone" && !r->ring1_exists) {
      // A ring1 without a loaded setup (waiting for its join request to be
      // answered) may only follow its own join reply.
      const std::string reply = fmt::format("//repo/admin/request/join/{}/reply/|", r->ring1_name);
      // For example, an unloaded ring1 "bob" may read or list
      // "//repo/admin/request/join/bob/reply/|..." but write nothing anywhere.
      return is_read_or_list(op) && coordinate.starts_with(reply);
    }
  }

  // Host defaults come before every rule set, so no loaded rule can grant write on identity or
  // ring1 setup coordinates.
  if (const std::optional<bool> host = check_default_host_rules(coordinate, op)) return *host;

  if (const Ring2Guest* g = identity.get_if<Ring2Guest>()) {
    const std::string reply =
        fmt::format("//{}/admin/request/join/{}/reply/|", g->group_name, g->verification_key);
    if (is_read_or_list(op) && coordinate.starts_with(reply)) return true;
  }
  if (const Ring2* m = identity.get_if<Ring2>()) {
    const std::string members = fmt::format("//{}/admin/members/|", m->group_name);
    if (op == AclOperation::Read && coordinate.starts_with(members)) return true;
  }

  if (const AclConfig* own = get_acl_config(identity)) {
    if (auto decided = try_rule_set(*own, op, coordinate)) return std::move(*decided);
  }

  // Group members and guests fall back to the "anyone" rules when their own rules are absent or
  // deny; ring1 identities do not.
  const bool ring2 = identity.get_if<Ring2>() || identity.get_if<Ring2Guest>();
  if (ring2) {
    if (const Ring1Config* anyone = get_ring1_config("anyone")) {
      if (auto decided = try_rule_set(anyone->acl, op, coordinate)) return std::move(*decided);
    }
  }

  // A guest denied everywhere gets an error naming its key and group instead of a plain false.
  if (const Ring2Guest* g = identity.get_if<Ring2Guest>()) {
    return fail("UNAUTHORIZED not a member: '{}' not in group '{}'", g->verification_key,
                g->group_name);
  }
  return false;
}

}  // namespace vusk::vuskd::acl
