#pragma once
// The rules every Repository backend applies alike: the checks of store,
// the permission refusals of get, list and tips, the detach and subscription
// checks, the versioned coordinate of a stored packet, and the texts of the
// audit and watch lines. Pure functions apart from the warning lines they
// log; each backend calls these so that both answer with the same words.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vusk/common/result.hpp"
#include "vusk/common/wire_words.hpp"
#include "vusk/packet/packet.hpp"
#include "vusk/packet/urc.hpp"
#include "vusk/vuskd/acl/acl_manager.hpp"
#include "vusk/vuskd/acl/identity.hpp"

namespace vusk::vuskd::repository {

// The Plex of a stored Plex or Seal and the Blob hash it names. A Seal's
// nested Plex is read here, and so hashed: the caller's validation hashed
// the outer packet only. Everything views the stored packet's bytes, which
// must outlive the result. Failures: "Seal missing embedded plex", the
// nested Plex's validation, "Plex missing embedded blob hash".
struct PlexLayer {
  const packet::Packet* outer = nullptr;
  std::optional<packet::Packet> nested;  // set for a Seal
  std::string_view plex_thin;
  std::string blob_hash;
  const packet::Packet& plex() const { return nested ? *nested : *outer; }
};
Result<PlexLayer> plex_layer_of(const packet::Packet& packet);

// A stored version may lie at most this far ahead of the current TAI.
inline constexpr std::uint64_t kMaxTaiAheadSeconds = 300;

// Messages both backends answer with.
inline constexpr std::string_view kPacketNotFound = "Packet not found";
inline constexpr std::string_view kHashNotRecorded = "NOT_FOUND: hash not recorded";
inline constexpr std::string_view kNoReadPermission = "FORBIDDEN: no read permission";
inline constexpr std::string_view kNoListPermission = "FORBIDDEN: no list permission";

// Command words of the audit lines, with their mark.
namespace command = ::vusk::wire::command;

// "//<group>/<app>/<location>/|/plex/<TAI>/<hash>" for a Plex,
// "//<group>/<app>/<location>/|/seal/<Seal-By>/<TAI>/<hash>" for a Seal
// (the nested Plex's coordinate and TAI, the Seal's own hash). The text on
// which write permission of a store and read permission of a fetch by hash
// are checked, and the text of watch lines and tips. Fails for a Blob or
// Null, or a packet lacking one of the lines.
Result<std::string> versioned_coordinate(const packet::Packet& packet);

// Refuses a TAI text that does not parse (its parse error) or whose seconds
// lie more than 300 s after `now_tai_seconds` ("TAI_IN_FUTURE"). A TAI in
// the past is never refused.
Result<void> check_tai_not_in_future(std::string_view tai, std::uint64_t now_tai_seconds);

// The checks of store, in order, for a packet already known to be well
// formed:
//   1 a Null: "Null packets cannot be stored"
//   2 a Plex or Seal whose first TAI line fails check_tai_not_in_future
//   3 a top-level Blob from anyone but Internal: "FORBIDDEN: top-level Blob
//     STORE is not allowed; wrap blob in Plex or Seal"
//   4 write permission on the versioned coordinate for anyone but Internal:
//     the check's own error as it is, or "FORBIDDEN: no write permission for
//     versioned-coordinate '<vc>'"
//   5 a Plex at "//repo/admin/..." is stored, with the warning "Unsigned
//     Plex stored at admin coordinate: <vc>"
// Gives the versioned coordinate (none for a Blob).
Result<std::optional<std::string>> check_store(const packet::Packet& packet,
                                               const acl::Identity& identity,
                                               const acl::AclManager& acl,
                                               std::uint64_t now_tai_seconds);

// Read or list permission on a coordinate text for a get, list or tips.
// Internal always passes. A refusal logs the warning "FORBIDDEN: no read
// permission for <coordinate> by identity <display>" (or the list form) and
// fails with kNoReadPermission (kNoListPermission); an error of the check
// itself is returned as it is.
Result<void> check_read_permission(const acl::AclManager& acl, const acl::Identity& identity,
                                   std::string_view coordinate);
Result<void> check_list_permission(const acl::AclManager& acl, const acl::Identity& identity,
                                   std::string_view coordinate);

// The URC rules of tips: a coordinate ("MALFORMED_URC: TIPS requires Index
// method (coordinate), not hash"), ending in "/" ("MALFORMED_URC: TIPS
// coordinate must end with /"), without a Plex version part
// ("INVALID_COORDINATE_VERSION: |/plex/ coordinate version not allowed in TIPS").
Result<void> check_tips_urc(const packet::URC& urc);

// True for Internal and for a Ring1 named "ring0" marked known.
bool is_ring0_identity(const acl::Identity& identity);

// The checks of detach before storage is looked at: the identity first
// ("FORBIDDEN: ring0 identity required"), then the hash text, a B, P or S
// typed hash ("MALFORMED_HASH (<hash>): <error> ", ending in one blank).
Result<void> check_detach(const acl::Identity& identity, std::string_view hash);

// A watch prefix must begin with "//": "WATCH prefix must be coordinate
// starting with '//', got: '<prefix>'".
Result<void> check_watch_prefix(std::string_view prefix);

// Only ring0 may follow the audit log: ERROR ACCESS_DENIED ring0 identity required.
Result<void> check_audit_subscriber(const acl::Identity& identity);

// Whether subscribe_audit logs its own audit line: for a Ring1 ring0, not
// for Internal.
bool logs_audit_subscription(const acl::Identity& identity);

// "|<command>|<identity name>|<target>", without a line end.
std::string audit_line(std::string_view command_word, const acl::Identity& identity,
                       std::string_view target);

// "+ <vc>" for a newly stored version, "- <vc>" for a detached one; without
// a line end (the watch loop adds it).
std::string watch_line_stored(std::string_view versioned_coordinate);
std::string watch_line_detached(std::string_view versioned_coordinate);

}  // namespace vusk::vuskd::repository
