#include "vusk/vuskd/repository/repository.hpp"

#include "vusk/packet/packet.hpp"

namespace vusk::vuskd::repository {

// Backends that can resolve without reading override this.
Result<std::optional<std::string>> Repository::tip_hash(const packet::URC& urc,
                                                        const acl::Identity& identity) {
  auto bytes = get(urc, identity);
  if (!bytes) {
    if (bytes.error().code() == ErrorCode::NotFound) return std::optional<std::string>();
    return Unexpected(std::move(bytes).error());
  }
  return std::optional<std::string>(packet::Packet::from_trusted_view(*bytes).pkt_hash());
}

}  // namespace vusk::vuskd::repository
