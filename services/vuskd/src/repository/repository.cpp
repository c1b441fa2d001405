#include "vusk/vuskd/repository/repository.hpp"

#include "vusk/packet/packet.hpp"

namespace vusk::vuskd::repository {

// Backends that can resolve without reading override this.
Result<std::optional<std::string>> Repository::tip_hash(const packet::URC& urc,
                                                        const acl::Identity& identity) {
  // The mark line names the hash: the head is all that is read.
  auto head = get_head(urc, identity);
  if (!head) {
    if (head.error().code() == ErrorCode::NotFound) return std::optional<std::string>();
    return Unexpected(std::move(head).error());
  }
  return std::optional<std::string>(packet::Packet::from_trusted_view(*head).pkt_hash());
}

Result<PacketBody> Repository::get_body(const packet::URC& urc, const acl::Identity& identity) {
  VUSK_ASSIGN_OR_RETURN(std::string bytes, get(urc, identity));
  PacketBody body;
  body.head = std::move(bytes);
  return body;
}

Result<std::string> Repository::get_head(const packet::URC& urc, const acl::Identity& identity) {
  VUSK_ASSIGN_OR_RETURN(PacketBody body, get_body(urc, identity));
  return packet_body_head(std::move(body));
}

}  // namespace vusk::vuskd::repository
