#pragma once
// What both backends derive from their own admin packets, written once:
// the access-control manager built from the ring1 and ring2 setups, the
// repository's name and PHC, and which stored or detached coordinates make
// that state stale. The backends supply only how to list and read.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vusk/common/log.hpp"
#include "vusk/common/result.hpp"
#include "vusk/packet/urc.hpp"
#include "vusk/vuskd/acl/acl_manager.hpp"
#include "vusk/vuskd/repository/setup_validation.hpp"

namespace vusk::vuskd::repository::admin {

// How the admin state reads its repository.
struct Reader {
  // The listing entries directly below a coordinate ("name/" for a child).
  std::function<Result<std::vector<std::string>>(const packet::URC&)> list;
  // The hash GET would answer for a coordinate; nullopt when none.
  std::function<Result<std::optional<std::string>>(const packet::URC&)> resolve;
  // The whole stored packet of a hash.
  std::function<Result<std::string>(std::string_view)> reconstruct;
  std::optional<std::string> ring0_oldest_key;
  setup_validation::IsRing0Key is_ring0_key;
};

setup_validation::Ring0Key ring0_key_of(const std::optional<std::string>& oldest);

// A fresh manager from every ring1 setup under //repo/admin/ring1/ and every
// group's //<group>/admin/setup. A setup that fails its check is logged; a
// ring1 one is kept but invalidated, a ring2 one left out.
std::shared_ptr<acl::AclManager> load_acl(const Reader& reader, spdlog::logger& log);

// The headers of //<group>/admin/setup once its signature is checked.
// Fails "Ring2 setup not found for <group>" when there is none.
Result<acl::HeaderPairs> read_ring2_setup(const Reader& reader, std::string_view group);

struct RepoIdentity {
  std::string name;  // "localhost" when the identity packet names none
  std::optional<std::string> phc;
};
RepoIdentity identity_of(std::string_view packet_bytes);

// What a watch line ("+ //…" or "- //…") asks of the admin state.
struct IndexEventEffects {
  bool malformed = false;  // not a line store or detach builds: drop it
  bool reload_acl = false;
  std::optional<std::string> members_group;  // revalidate this group's members
  bool reload_identity = false;
};
IndexEventEffects classify_index_event(std::string_view line);

}  // namespace vusk::vuskd::repository::admin
