// The state an SQLite repository derives from its own admin packets:
// the access-control manager, the name and the PHC, and how each follows a
// stored or detached version at an administrative coordinate.

#include <fmt/format.h>

#include "vusk/common/fail.hpp"
#include "vusk/common/log.hpp"
#include "vusk/packet/packet.hpp"
#include "vusk/packet/tai.hpp"
#include "vusk/vuskd/members.hpp"
#include "vusk/vuskd/repository/sqlite_repository.hpp"
#include "vusk/vuskd/repository/setup_validation.hpp"

namespace vusk::vuskd::repository {
namespace {

namespace sv = setup_validation;

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = vusk::log::get("vuskd::repository::sqlite::repo");
  return log;
}

// Keeps only the custom headers; unlike validate_ring2_and_extract_headers, it adds no Group, App,
// Location or TAI pairs.
acl::HeaderPairs owned_headers(std::string_view packet_bytes) {
  const packet::Packet packet = packet::Packet::from_trusted_view(packet_bytes);
  acl::HeaderPairs pairs;
  for (const packet::HeaderPair& h : packet.unpack().custom_headers()) {
    pairs.emplace_back(std::string(h.name), std::string(h.value));
  }
  return pairs;
}

// Returns the first matching custom header, so a later duplicate is ignored.
std::optional<std::string> first_header(std::string_view packet_bytes, std::string_view name) {
  const packet::Packet packet = packet::Packet::from_trusted_view(packet_bytes);
  for (const packet::HeaderPair& h : packet.unpack().custom_headers()) {
    if (h.name == name) return std::string(h.value);
  }
  return std::nullopt;
}

// Never yields BootstrapInProgress, so here a missing oldest key makes setup checks fail rather
// than be skipped.
sv::Ring0Key ring0_key_of(const std::optional<std::string>& key) {
  if (key) return sv::Ring0OldestKey{*key};
  return sv::NoRing0Key{};
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

Result<void> SqliteRepository::authenticate(acl::Identity& identity) {
  // An expiry is judged against the injected clock when there is one.
  const std::string now = options_.now_tai_seconds
                              ? fmt::format("{:010}:000000000", options_.now_tai_seconds())
                              : std::string(packet::Tai::now().text());
  return acl()->authenticate_at(identity, now);
}

std::shared_ptr<const std::string> SqliteRepository::get_repo_name() {
  std::shared_lock<std::shared_mutex> guard(name_mutex_);
  return name_;
}

std::shared_ptr<const std::string> SqliteRepository::get_repo_phc() {
  std::shared_lock<std::shared_mutex> guard(name_mutex_);
  return phc_;
}

Result<acl::Ring1Config> SqliteRepository::get_ring1_config(std::string_view ring1_name) {
  const auto manager = acl();
  if (const acl::Ring1Config* config = manager->get_ring1_config(ring1_name)) return *config;
  return fail("Ring1 config not found for {}", ring1_name);
}

// Keeps entries that end in a slash, without the slash. For a listing of |/, a/ and b, the result
// is just a. An unparsable URC or a failed listing gives an empty vector.
std::vector<std::string> SqliteRepository::list_names(std::string_view urc_text) {
  std::vector<std::string> names;
  auto urc = packet::URC::parse(std::string(urc_text));
  if (!urc) return names;
  auto entries = list_entries(*urc);
  if (!entries) return names;
  for (std::string& e : *entries) {
    // "|/" says the location itself has versions; it names nothing below.
    if (!e.empty() && e.back() == '/' && e != "|/") {
      e.pop_back();
      names.push_back(std::move(e));
    }
  }
  return names;
}

Result<void> SqliteRepository::load_acl_configuration() {
  // reload_mutex_ serialises whole rebuilds with the ring2 merge in get_ring2_config, so their
  // read-then-publish steps never interleave.
  std::lock_guard<std::mutex> reload(reload_mutex_);
  vusk::log::debug(*logger(), "Loading ACL configuration");
  const std::optional<std::string> oldest = get_ring0_oldest_key();
  vusk::log::debug(*logger(), "Ring0 oldest key: {}", oldest ? fmt::format("Some({})", *oldest) : "None");
  const sv::Ring0Key ring0 = ring0_key_of(oldest);
  const sv::IsRing0Key is_key = [this](std::string_view key) { return is_ring0_key(key); };
  // The new manager is built on the side; acl() keeps returning the old one until the swap at the
  // end.
  auto manager = std::make_shared<acl::AclManager>();
  std::optional<std::string_view> repo_vkey;
  if (oldest) repo_vkey = *oldest;

  const std::vector<std::string> ring1_names = list_names("//repo/admin/ring1/");
  vusk::log::debug(*logger(), "ACL ring1 names: [{}]", fmt::join(ring1_names, ", "));
  for (const std::string& name : ring1_names) {
    auto urc = packet::URC::parse(fmt::format("//repo/admin/ring1/{}/setup/|", name));
    // A failure for one ring1 is logged and skipped, so one bad entry never stops the rest from
    // loading.
    if (!urc) {
      vusk::log::error(*logger(), "Invalid URC for ring1 {}: {}", name, urc.error().message());
      continue;
    }
    auto resolved = resolve_get_location(*urc);
    if (!resolved) {
      vusk::log::error(*logger(), "Failed to resolve ring1 setup for {}: {}", name, resolved.error().message());
      continue;
    }
    // A resolve that succeeds but finds nothing means this ring1 has no setup, which is logged at
    // debug level only.
    if (!*resolved) {
      vusk::log::debug(*logger(), "No setup packet found for ring1: {}", name);
      continue;
    }
    auto bytes = reconstruct_full_packet((*resolved)->hash);
    if (!bytes) {
      vusk::log::error(*logger(), "Failed to reconstruct packet for {}: {}", name, bytes.error().message());
      continue;
    }
    const acl::HeaderPairs pairs = owned_headers(*bytes);
    auto valid = sv::validate_ring1_setup_signature(name, *bytes, ring0, is_key);
    if (valid) {
      auto loaded = manager->load_ring1_config_from_headers(name, pairs, repo_vkey);
      if (!loaded) {
        vusk::log::error(*logger(), "Failed to load ring1 config for {}: {}", name, loaded.error().message());
      }
    } else {
      vusk::log::error(*logger(), "Invalid ring1 setup for {}: {}", name, valid.error().message());
      (void)manager->load_ring1_config_from_headers(name, pairs, repo_vkey);
      manager->invalidate_ring1(name, valid.error().message());
    }
  }

  // Each name under // is tried as a group. A name whose admin/setup cannot be parsed, resolved or
  // rebuilt is skipped without a log.
  for (const std::string& group : list_names("//")) {
    auto urc = packet::URC::parse(fmt::format("//{}/admin/setup", group));
    if (!urc) continue;
    auto resolved = resolve_get_location(*urc);
    if (!resolved || !*resolved) continue;
    auto bytes = reconstruct_full_packet((*resolved)->hash);
    if (!bytes) continue;
    // Unlike ring1, a ring2 setup that fails the seal check is not loaded at all.
    auto valid = sv::validate_signed_by_ring0(*bytes, ring0, group, "ring2 setup");
    if (!valid) {
      vusk::log::error(*logger(), "Invalid ring2 setup for {}: {}", group, valid.error().message());
      continue;
    }
    auto loaded = manager->load_ring2_config_from_headers(group, owned_headers(*bytes));
    if (!loaded) {
      vusk::log::error(*logger(), "Failed to load ring2 config for {}: {}", group, loaded.error().message());
    }
  }
  // Only the final pointer swap takes acl_slot_mutex_; all the reading and validation above ran
  // without it.
  std::lock_guard<std::mutex> slot(acl_slot_mutex_);
  acl_ = std::move(manager);
  return {};
}

Result<acl::Ring2Config> SqliteRepository::get_ring2_config(std::string_view group) {
  // Fast path: a ring2 already in the manager is returned without touching storage.
  if (const acl::Ring2Config* config = acl()->get_ring2_config(group)) return *config;
  VUSK_ASSIGN_OR_RETURN(const packet::URC urc,
                        packet::URC::parse(fmt::format("//{}/admin/setup", group)));
  VUSK_ASSIGN_OR_RETURN(const std::optional<Resolved> resolved, resolve_get_location(urc));
  if (!resolved) return fail("Ring2 setup not found for {}", group);
  VUSK_ASSIGN_OR_RETURN(const std::string bytes,
                        reconstruct_full_packet(resolved->hash));
  VUSK_ASSIGN_OR_RETURN(
      const acl::HeaderPairs pairs,
      sv::validate_ring2_and_extract_headers(group, bytes, ring0_key_of(get_ring0_oldest_key())));
  // Checked again under reload_mutex_, because a reload or merge running meanwhile may have loaded
  // this group; in that case its config is returned.
  std::lock_guard<std::mutex> reload(reload_mutex_);
  const auto current = acl();
  if (const acl::Ring2Config* config = current->get_ring2_config(group)) return *config;
  VUSK_ASSIGN_OR_RETURN(acl::AclManager merged, sv::merge_ring2_into_acl(*current, group, pairs));
  auto next = std::make_shared<const acl::AclManager>(std::move(merged));
  std::lock_guard<std::mutex> slot(acl_slot_mutex_);
  acl_ = next;
  if (const acl::Ring2Config* config = next->get_ring2_config(group)) return *config;
  return fail("Ring2 setup not found for {}", group);
}

void SqliteRepository::load_repo_name_and_phc() {
  auto urc = packet::URC::parse("//repo/admin/identity/|");
  if (!urc) return;
  // The identity is read with an empty Identity. Any failure leaves name_ and phc_ as they were.
  auto bytes = get(*urc, acl::Identity());
  if (!bytes) return;
  auto name = first_header(*bytes, "Repo-Name");
  auto phc = first_header(*bytes, "PHC");
  std::unique_lock<std::shared_mutex> guard(name_mutex_);
  // A missing Repo-Name falls back to localhost, while a missing PHC sets phc_ to null.
  name_ = std::make_shared<const std::string>(name.value_or("localhost"));
  phc_ = phc ? std::make_shared<const std::string>(std::move(*phc)) : nullptr;
}

void SqliteRepository::handle_index_event(std::string line) {
  vusk::log::debug(*logger(), "handle_index_event: {}", line);
  // Store and detach build every line; anything else is dropped, never
  // trusted to name a coordinate.
  if (line.size() < 4 || line.substr(1, 3) != " //") {
    vusk::log::error(*logger(), "WATCH event must start with '+ //' or '- //'");
    return;
  }
  const std::string_view coordinate = std::string_view(line).substr(4);
  const std::size_t first_slash = coordinate.find('/');
  // For "g/admin/members/k", group is "g" and after_group is "admin/members/k". With no slash,
  // group is the whole coordinate and after_group is empty.
  const std::string_view group = coordinate.substr(0, first_slash);
  const std::string_view after_group =
      first_slash == std::string_view::npos ? std::string_view() : coordinate.substr(first_slash + 1);

  auto reload = [&] {
    if (auto loaded = load_acl_configuration(); !loaded) {
      vusk::log::error(*logger(), "Failed to reload ACL configuration: {}", loaded.error().message());
    }
    // The watch loop is sent whatever acl() holds once the reload has run.
    events_->hot_swap_acl(acl());
  };
  if (starts_with(coordinate, "repo/admin/ring1/")) {
    // 17 is the length of "repo/admin/ring1/". So "repo/admin/ring1/ops/setup/x" gives rest
    // "ops/setup/x", which triggers a reload.
    const std::string_view rest = coordinate.substr(17);
    const std::size_t slash = rest.find('/');
    if (slash != std::string_view::npos && starts_with(rest.substr(slash + 1), "setup/")) {
      reload();
    }
  }
  // Ring0's keys decide the oldest key that every setup check compares against, so a change to
  // them also rebuilds the ACL.
  if (starts_with(coordinate, "repo/admin/ring1/ring0/keys/")) reload();
  if (group != "repo" && starts_with(after_group, "admin/setup/")) reload();
  if (group != "repo" && starts_with(after_group, "admin/members/")) {
    // Members as request authentication resolves them: from the
    // repository key's member Seal, delegates included.
    std::set<std::string> keys;
    if (const auto root_key = get_ring0_oldest_key()) {
      auto members = resolve_members(*this, acl::Identity(), group, *root_key);
      if (members) {
        for (const Member& m : *members) keys.insert(m.key);
      }
    }
    // The revalidation is sent even when there is no oldest key or member resolution failed; the
    // key set is then empty.
    events_->revalidate_group(std::string(group), std::move(keys));
  }
  if (starts_with(coordinate, "repo/admin/identity/|/")) load_repo_name_and_phc();
  vusk::log::trace(*logger(), "handle_index_event: sending to watch_broadcast channel");
  // Each well-formed line reaches watchers on the same queue after any hot_swap_acl or
  // revalidate_group it caused.
  events_->watch_event(std::move(line));
}

}  // namespace vusk::vuskd::repository
