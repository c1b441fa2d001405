// The state a repository derives from its own admin packets: the access-
// control manager, the name and the PHC, and how each follows a stored or
// detached version at an administrative coordinate.

#include <set>

#include <fmt/format.h>

#include "admin_state.hpp"
#include "vusk/common/fail.hpp"
#include "vusk/common/log.hpp"
#include "vusk/vuskd/members.hpp"
#include "vusk/vuskd/repository/repository_core.hpp"

namespace vusk::vuskd::repository {

Result<void> RepositoryCore::authenticate(acl::Identity& identity) {
  return acl()->authenticate_at(identity, fmt::format("{:010}:000000000", now_tai_seconds()));
}

std::shared_ptr<const acl::AclManager> RepositoryCore::acl() {
  std::lock_guard<std::mutex> guard(acl_slot_mutex_);
  return acl_;
}

std::shared_ptr<const std::string> RepositoryCore::get_repo_name() {
  std::shared_lock<std::shared_mutex> guard(name_mutex_);
  return name_;
}

std::shared_ptr<const std::string> RepositoryCore::get_repo_phc() {
  std::shared_lock<std::shared_mutex> guard(name_mutex_);
  return phc_;
}

Result<acl::Ring1Config> RepositoryCore::get_ring1_config(std::string_view ring1_name) {
  const auto manager = acl();
  if (const acl::Ring1Config* config = manager->get_ring1_config(ring1_name)) return *config;
  return fail("Ring1 config not found for {}", ring1_name);
}

admin::Reader RepositoryCore::admin_reader() {
  admin::Reader reader;
  reader.list = [this](const packet::URC& urc) { return list_entries(urc); };
  reader.resolve = [this](const packet::URC& urc) -> Result<std::optional<std::string>> {
    VUSK_ASSIGN_OR_RETURN(auto resolved, resolve_get_location(urc));
    if (!resolved) return std::optional<std::string>();
    return std::optional<std::string>(std::move(resolved->hash));
  };
  reader.reconstruct = [this](std::string_view hash) { return reconstruct_full_packet(hash); };
  reader.ring0_oldest_key = get_ring0_oldest_key();
  reader.is_ring0_key = [this](std::string_view key) { return is_ring0_key(key); };
  return reader;
}

// Problems with single setups are logged and skipped inside; the result is
// for a backend whose opening must stop when its storage cannot be read.
Result<void> RepositoryCore::load_acl_configuration() {
  std::lock_guard<std::mutex> reload(reload_mutex_);
  auto manager = admin::load_acl(admin_reader(), *log_);
  std::lock_guard<std::mutex> slot(acl_slot_mutex_);
  acl_ = std::move(manager);
  return {};
}

Result<acl::Ring2Config> RepositoryCore::get_ring2_config(std::string_view group) {
  if (const acl::Ring2Config* config = acl()->get_ring2_config(group)) return *config;
  VUSK_ASSIGN_OR_RETURN(const acl::HeaderPairs pairs, admin::read_ring2_setup(admin_reader(), group));
  std::lock_guard<std::mutex> reload(reload_mutex_);
  const auto current = acl();
  if (const acl::Ring2Config* config = current->get_ring2_config(group)) return *config;
  VUSK_ASSIGN_OR_RETURN(acl::AclManager merged,
                        setup_validation::merge_ring2_into_acl(*current, group, pairs));
  auto next = std::make_shared<const acl::AclManager>(std::move(merged));
  std::lock_guard<std::mutex> slot(acl_slot_mutex_);
  acl_ = next;
  if (const acl::Ring2Config* config = next->get_ring2_config(group)) return *config;
  return fail("Ring2 setup not found for {}", group);
}

void RepositoryCore::load_repo_name_and_phc() {
  auto urc = packet::URC::parse("//repo/admin/identity/|");
  if (!urc) return;
  auto bytes = get(*urc, acl::Identity());
  if (!bytes) return;
  admin::RepoIdentity identity = admin::identity_of(*bytes);
  std::unique_lock<std::shared_mutex> guard(name_mutex_);
  name_ = std::make_shared<const std::string>(std::move(identity.name));
  phc_ = identity.phc ? std::make_shared<const std::string>(std::move(*identity.phc)) : nullptr;
}

void RepositoryCore::handle_index_event(std::string line) {
  vusk::log::debug(*log_, "handle_index_event: {}", line);
  // Store and detach build every line; anything else is dropped, never
  // trusted to name a coordinate.
  const admin::IndexEventEffects effects = admin::classify_index_event(line);
  if (effects.malformed) {
    vusk::log::error(*log_, "WATCH event must start with '+ //' or '- //'");
    return;
  }
  if (effects.reload_acl) {
    // A failed reload keeps the manager in force, which is sent again.
    (void)load_acl_configuration();
    events_->hot_swap_acl(acl());
  }
  if (effects.members_group) {
    // Members as request authentication resolves them: from the
    // repository key's member Seal, delegates included.
    std::set<std::string> keys;
    if (const auto root_key = get_ring0_oldest_key()) {
      auto members = resolve_members(*this, acl::Identity(), *effects.members_group, *root_key);
      if (members) {
        for (const Member& m : *members) keys.insert(m.key);
      }
    }
    events_->revalidate_group(*effects.members_group, std::move(keys));
  }
  if (effects.reload_identity) load_repo_name_and_phc();
  vusk::log::trace(*log_, "handle_index_event: sending to watch_broadcast channel");
  events_->watch_event(std::move(line));
}

}  // namespace vusk::vuskd::repository
