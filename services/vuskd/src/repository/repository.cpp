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

Result<PacketBody> Repository::get_body(const packet::URC& urc, const acl::Identity& identity) {
  VUSK_ASSIGN_OR_RETURN(std::string bytes, get(urc, identity));
  PacketBody body;
  body.head = std::move(bytes);
  return body;
}

}  // namespace vusk::vuskd::repository
