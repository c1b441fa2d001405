#pragma once
// RepositoryEvents: where a repository sends what its watch and audit event
// loops deliver. A backend only posts; sending never blocks, and a message
// posted after the loops have ended is dropped. Watch lines and audit lines
// travel without their line end.

#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "vusk/common/result.hpp"
#include "vusk/vuskd/acl/acl_manager.hpp"
#include "vusk/vuskd/acl/identity.hpp"

namespace vusk::vuskd::repository {

class RepositoryEvents {
 public:
  virtual ~RepositoryEvents() = default;

  // Watch queue, in the order the loop must see them.
  virtual void hot_swap_acl(std::shared_ptr<const acl::AclManager> manager) = 0;
  virtual void revalidate_group(std::string group, std::set<std::string> member_keys) = 0;
  virtual void watch_event(std::string line) = 0;
  // Audit queue.
  virtual void audit_line(std::string line) = 0;
};

// Drops every message.
std::shared_ptr<RepositoryEvents> discarding_events();

}  // namespace vusk::vuskd::repository
