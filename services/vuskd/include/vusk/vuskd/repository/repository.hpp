#pragma once
// Repository: the one interface through which the daemon reaches its
// storage. Sessions, listeners and the bootstrap hold a
// std::shared_ptr<Repository> and call nothing else of it. Two backends
// implement it, a directory tree and an SQLite database; the rules both
// apply alike live in store_rules.hpp.
//
// Every operation is synchronous and runs on the caller's thread; the daemon
// calls the storage operations from blocking worker threads. Any number may
// run at once. Each operation takes the current access-control manager once
// at its start and keeps that version for its whole run.
//
// The Internal identity is never checked against the access rules and never
// produces an audit line (except at subscribe_watch, which logs for every
// identity). Every other identity is checked with the current AclManager.
//
// Error messages a client is to see begin with a wire error word
// (FORBIDDEN, NOT_FOUND, INVALID, UNAUTHORIZED, INVALID_IDENTITY) or one of
// the repository's own (TAI_IN_FUTURE, MALFORMED_URC, MALFORMED_HASH,
// INVALID_COORDINATE_VERSION), then a colon or a blank. Every error carries
// its ErrorCode (NotFound for "Packet not found", Forbidden for a refused
// permission); callers branch on the code, never on the text.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vusk/common/result.hpp"
#include "vusk/packet/packet_framer.hpp"
#include "vusk/packet/urc.hpp"
#include "vusk/vuskd/acl/acl_rule.hpp"
#include "vusk/vuskd/acl/identity.hpp"
#include "vusk/vuskd/acl/ring_config.hpp"
#include "vusk/vuskd/repository/packet_body.hpp"

namespace vusk::segment {
class SubscriberOutput;  // the byte sink of one subscriber
class StreamRelay;       // handle of the live-stream relay task
}  // namespace vusk::segment

namespace vusk::vuskd::repository {

class Repository {
 public:
  virtual ~Repository() = default;

  // Hands the identity to the current manager's authenticate: a Ring1 is
  // marked known when its setup is loaded, and refused ("ring1 expired at
  // <tai>") when that setup has expired. Apply it to a request's identity
  // before using it with the other operations.
  virtual Result<void> authenticate(acl::Identity& identity) = 0;

  // The repository name: "localhost" until an identity packet names it.
  virtual std::shared_ptr<const std::string> get_repo_name() = 0;

  // The repository PHC (Argon2id parameters); null until one is loaded.
  virtual std::shared_ptr<const std::string> get_repo_phc() = 0;

  // Stores one whole Blob, Plex or Seal in normal form and its nested
  // layers. Checks, in order: a Null is refused; the TAI must parse and lie
  // at most 300 s ahead ("TAI_IN_FUTURE"); a top-level Blob only from
  // Internal; write permission on the versioned coordinate ("FORBIDDEN: no
  // write permission for versioned-coordinate '<vc>'"). Storing a stored
  // packet succeeds, completes missing index entries and tips and posts no
  // watch line. Audit line "|🖧STORE|<name>|<vc>".
  virtual Result<void> store(std::string_view packet_bytes, const acl::Identity& identity) = 0;

  // The one packet the URC names, whole, in normal form. A coordinate is
  // checked for read permission before it is resolved; a hash address of a
  // Plex or Seal after resolution, on the packet's versioned coordinate
  // (formed from its own headers when it is no longer indexed); a Blob
  // named by hash is not checked. "FORBIDDEN: no read permission", "Packet
  // not found". Audit line "|🖧GET|<name>|<urc>".
  virtual Result<std::string> get(const packet::URC& urc, const acl::Identity& identity) = 0;
  // The packet get returns, as a head and the Blob's bytes, which may stay
  // in their stored file; the same checks, errors and audit line.
  virtual Result<PacketBody> get_body(const packet::URC& urc, const acl::Identity& identity);
  // The head of the packet get would return: its mark and header lines
  // through the first LF of its blank line (the whole packet when it has
  // none). The same checks, errors and audit line as get; a backend that
  // keeps the data apart leaves it unread, so deciding whether a packet
  // can be served costs no pass over its data.
  virtual Result<std::string> get_head(const packet::URC& urc, const acl::Identity& identity);

  // The hash text of the packet get would return, found without reading
  // the packet; none where get fails with "Packet not found". Same checks
  // as get. A caller that keeps packets by hash asks this
  // first and reads only what it does not hold.
  virtual Result<std::optional<std::string>> tip_hash(const packet::URC& urc,
                                                      const acl::Identity& identity);

  // The names one level below a coordinate, the versions under a location,
  // or the hashes under a version. "FORBIDDEN: no list permission". Audit
  // line "|🖧LIST|<name>|<urc>".
  virtual Result<std::vector<std::string>> list(const packet::URC& urc,
                                                const acl::Identity& identity) = 0;

  // The versioned coordinates of the newest versions at and directly below
  // a coordinate that ends in "/" and carries no Plex version part (see
  // check_tips_urc). Audit line "|🖧TIPS|<name>|<urc>".
  virtual Result<std::vector<std::string>> tips(const packet::URC& urc,
                                                const acl::Identity& identity) = 0;

  // Removes one stored Plex or Seal from the coordinate index, recomputes
  // its location's tips and posts "- <vc>"; the bytes stay fetchable by
  // hash. Only Internal and a known ring0 ("FORBIDDEN: ring0 identity
  // required"); "MALFORMED_HASH (<hash>): <error> "; "NOT_FOUND: hash not
  // recorded". Audit line "|🖧DETACH|<name>|<hash>".
  virtual Result<void> detach(std::string_view hash, const acl::Identity& identity) = 0;

  // Registers a watch subscriber for a prefix beginning with "//"; lines
  // reach it from then on only. Logs "|🖧WATCH|<name>|<prefix>" for every
  // identity. The subscription owns the output and framer from here on;
  // on failure they are released.
  virtual Result<void> subscribe_watch(std::unique_ptr<segment::SubscriberOutput> output,
                                       std::unique_ptr<packet::PacketFramer> framer,
                                       std::string_view prefix, const acl::Identity& identity) = 0;

  // Registers an audit subscriber; only identities that is_ring0 accepts
  // (ERROR ACCESS_DENIED ring0 identity required). A ring1 ring0 logs
  // "|🖧AUDIT|<name>|<filter>" first.
  virtual Result<void> subscribe_audit(std::unique_ptr<segment::SubscriberOutput> output,
                                       std::unique_ptr<packet::PacketFramer> framer,
                                       std::string_view filter, const acl::Identity& identity) = 0;

  // The repository's relay handle; it lives as long as the repository.
  virtual segment::StreamRelay& stream_relay() = 0;

  // True for Internal, and for a Ring1 named "ring0" that authenticate
  // marked known; false otherwise.
  virtual bool is_ring0(const acl::Identity& identity) = 0;

  // May `identity` do `op` on `coordinate` under the current access rules?
  // Internal and ring0 always may. Fails when the coordinate does not begin
  // with "//", an invalid rule set is reached, or nothing allows a guest.
  // No audit line.
  virtual Result<bool> check_permission(const acl::Identity& identity, acl::AclOperation op,
                                        std::string_view coordinate) = 0;

  // A copy of the loaded setup of a ring1: "Ring1 config not found for <name>".
  virtual Result<acl::Ring1Config> get_ring1_config(std::string_view ring1_name) = 0;

  // A copy of a group's setup, loaded on demand when the backend can:
  // "Ring2 setup not found for <group>", "Invalid ring2 setup for <group>: <error>".
  virtual Result<acl::Ring2Config> get_ring2_config(std::string_view group) = 0;

  // "filesystem" or "sqlite", reported in the greeting.
  virtual std::string_view backend_name() = 0;
};

}  // namespace vusk::vuskd::repository
