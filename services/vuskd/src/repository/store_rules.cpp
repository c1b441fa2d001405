/*
 * Applies the policy checks a repository request must pass. These cover store admission (a TAI not
 * too far ahead, Blobs only from internal identities, write permission on the versioned
 * coordinate), read and list permission, the shape of a TIPS URC, and the ring0 gate on DETACH and
 * audit subscriptions. It also builds the lines sent to audit and WATCH listeners. plex_layer_of
 * and versioned_coordinate derive what the checks need from a parsed Plex or Seal. Internal
 * identities skip every ACL query made here and count as ring0.
 */
#include "vusk/common/wire_words.hpp"
#include "vusk/vuskd/repository/store_rules.hpp"

#include <charconv>

#include <fmt/format.h>

#include "vusk/common/fail.hpp"
#include "vusk/common/log.hpp"
#include "vusk/common/redact.hpp"
#include "vusk/packet/name_rules.hpp"
#include "vusk/packet/read.hpp"
#include "vusk/packet/tai.hpp"
#include "vusk/packet/thin.hpp"
#include "vusk/packet/trusted.hpp"

namespace vusk::vuskd::repository {
namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = vusk::log::get("vuskd::repository");
  return log;
}

// Shared body of the read and list checks. An internal identity passes without an ACL query.
// Otherwise a denial is logged with `what` and the coordinate, then returned as Forbidden carrying
// `refusal`. An error from the ACL lookup is returned as it is.
Result<void> check_access(const acl::AclManager& acl, const acl::Identity& identity,
                          acl::AclOperation op, std::string_view coordinate,
                          std::string_view refusal, std::string_view what) {
  if (identity.is_internal()) return {};
  VUSK_ASSIGN_OR_RETURN(const bool allowed, acl.check_permission(identity, op, coordinate));
  if (allowed) return {};
  vusk::log::warn(*logger(), "FORBIDDEN: no {} permission for {} by identity {}", what, coordinate,
                  identity);
  return fail(ErrorCode::Forbidden, std::string(refusal));
}

// The nested Plex of a Seal in normal form: from the second "<mark>:".
std::optional<std::string_view> nested_plex_view(std::string_view seal) {
  const std::string pattern = std::string(packet::kMark).append(":");
  const std::size_t first = seal.find(pattern);
  if (first == std::string_view::npos) return std::nullopt;
  // The search for the second match begins past the end of the first, so the two cannot overlap.
  // The returned view runs from the second mark to the end of the Seal's bytes.
  const std::size_t second = seal.find(pattern, first + pattern.size());
  if (second == std::string_view::npos) return std::nullopt;
  return seal.substr(second);
}

}  // namespace

// For a Seal, the nested Plex is parsed out of the Seal's bytes into layer.nested; for other types
// only outer is set. layer.plex() is then read as a thin packet and its embedded 'B' hash becomes
// blob_hash. A missing nested Plex or blob hash fails. layer.outer points at the caller's packet,
// so the layer must not outlive it.
Result<PlexLayer> plex_layer_of(const packet::Packet& packet) {
  PlexLayer layer;
  layer.outer = &packet;
  if (packet.packet_type() == packet::PacketType::Seal) {
    const auto view = nested_plex_view(packet.bytes());
    if (!view) return fail("Seal missing embedded plex");
    VUSK_ASSIGN_OR_RETURN(layer.nested, packet::read_packet_view(*view));
  }
  VUSK_ASSIGN_OR_RETURN(layer.plex_thin, packet::as_thin(layer.plex().bytes()));
  auto blob_hash = packet::trusted::trusted_extract_embedded_hash(layer.plex_thin, 'B');
  if (!blob_hash) return fail("Plex missing embedded blob hash");
  layer.blob_hash = std::move(*blob_hash);
  return layer;
}

// Only Plex and Seal have one. A Plex with Group g, App a, Location l, TAI t and hash h gives
// "//g/a/l/|/plex/t/h". A Seal with Seal-By s gives "//g/a/l/|/seal/s/t/h".
Result<std::string> versioned_coordinate(const packet::Packet& packet) {
  const packet::PacketType type = packet.packet_type();
  if (type != packet::PacketType::Plex && type != packet::PacketType::Seal) {
    return fail("a {} has no versioned coordinate", type);
  }
  const packet::Unpacked u = packet.unpack();
  if (!u.group || !u.app || !u.location || !u.tai) {
    return fail("{} {} lacks its coordinate or TAI", type, packet.pkt_hash());
  }
  if (type == packet::PacketType::Plex) {
    return fmt::format("//{}/{}/{}/|/plex/{}/{}", *u.group, *u.app, *u.location, *u.tai,
                       packet.pkt_hash());
  }
  if (!u.seal_by) return fail("Seal {} lacks Seal-By", packet.pkt_hash());
  return fmt::format("//{}/{}/{}/|/seal/{}/{}/{}", *u.group, *u.app, *u.location, *u.seal_by,
                     *u.tai, packet.pkt_hash());
}

Result<void> check_tai_not_in_future(std::string_view tai, std::uint64_t now_tai_seconds) {
  // parse_tai validates the whole TAI first, so from_chars reads only its leading ten digits as
  // seconds.
  VUSK_TRY(packet::parse_tai(tai));
  // parse_tai guarantees ten decimal digits, which always fit.
  std::uint64_t seconds = 0;
  std::from_chars(tai.data(), tai.data() + 10, seconds);
  // The bound is inclusive. If kMaxTaiAheadSeconds were 60 and now were 1000, a TAI of 1060 passes
  // and 1061 fails.
  if (seconds > now_tai_seconds + kMaxTaiAheadSeconds) return fail("TAI_IN_FUTURE");
  return {};
}

// Order matters. Every non-Blob type gets its TAI check before any ACL query. A Blob returns an
// empty coordinate for an internal identity and Forbidden for any other. A Plex or Seal is
// write-checked on its versioned coordinate, which is then returned.
Result<std::optional<std::string>> check_store(const packet::Packet& packet,
                                               const acl::Identity& identity,
                                               const acl::AclManager& acl,
                                               std::uint64_t now_tai_seconds) {
  const packet::PacketType type = packet.packet_type();
  if (type == packet::PacketType::Null) return fail("Null packets cannot be stored");
  if (type != packet::PacketType::Blob) {
    const std::optional<std::string_view> tai = packet.header("TAI");
    if (!tai) return fail("{} {} lacks a TAI line", type, packet.pkt_hash());
    VUSK_TRY(check_tai_not_in_future(*tai, now_tai_seconds));
  }
  if (type == packet::PacketType::Blob) {
    if (!identity.is_internal()) {
      return fail(ErrorCode::Forbidden,
                  "FORBIDDEN: top-level Blob STORE is not allowed; wrap blob in Plex or Seal");
    }
    // An empty optional tells the caller this packet has no versioned coordinate.
    return std::optional<std::string>();
  }

  VUSK_ASSIGN_OR_RETURN(std::string vc, versioned_coordinate(packet));
  if (!identity.is_internal()) {
    VUSK_ASSIGN_OR_RETURN(const bool allowed,
                          acl.check_permission(identity, acl::AclOperation::Write, vc));
    if (!allowed) {
      return fail(ErrorCode::Forbidden,
                  "FORBIDDEN: no write permission for versioned-coordinate '{}'", vc);
    }
  }
  // The store still succeeds here; the only sign of a Plex under //repo/admin/ is this warning.
  if (type == packet::PacketType::Plex && vc.starts_with("//repo/admin/")) {
    vusk::log::warn(*logger(), "Unsigned Plex stored at admin coordinate: {}", vc);
  }
  return std::optional<std::string>(std::move(vc));
}

Result<void> check_read_permission(const acl::AclManager& acl, const acl::Identity& identity,
                                   std::string_view coordinate) {
  return check_access(acl, identity, acl::AclOperation::Read, coordinate, kNoReadPermission,
                      "read");
}

Result<void> check_list_permission(const acl::AclManager& acl, const acl::Identity& identity,
                                   std::string_view coordinate) {
  return check_access(acl, identity, acl::AclOperation::List, coordinate, kNoListPermission,
                      "list");
}

// A TIPS request must name a coordinate prefix: Index method, text ending in '/', and no |/plex/
// version. For example, //g/a/ passes while //g/a fails.
Result<void> check_tips_urc(const packet::URC& urc) {
  if (urc.method() != packet::UrcMethod::Index) {
    return fail("MALFORMED_URC: TIPS requires Index method (coordinate), not hash");
  }
  if (urc.text().empty() || urc.text().back() != '/') {
    return fail("MALFORMED_URC: TIPS coordinate must end with /");
  }
  if (const auto meta = urc.meta(); meta && meta->kind == packet::CoordinateVersion::Kind::Plex) {
    return fail(ErrorCode::Invalid,
                "INVALID_COORDINATE_VERSION: |/plex/ coordinate version not allowed in TIPS");
  }
  return {};
}

// Ring0 means either an internal identity or a Ring1 identity named "ring0" whose ring1_exists is
// set. Any other identity variant is not ring0.
bool is_ring0_identity(const acl::Identity& identity) {
  if (identity.is_internal()) return true;
  const acl::Ring1* ring1 = identity.get_if<acl::Ring1>();
  return ring1 && ring1->ring1_name == "ring0" && ring1->ring1_exists;
}

Result<void> check_detach(const acl::Identity& identity, std::string_view hash) {
  if (!is_ring0_identity(identity)) {
    return fail(ErrorCode::Forbidden, "FORBIDDEN: ring0 identity required");
  }
  // The hash is passed through redact_secrets before it is put into the error text.
  if (auto valid = packet::validate_t_b64a_h3_("BPS", hash); !valid) {
    return fail("MALFORMED_HASH ({}): {} ", redact_secrets(hash), valid.error().message());
  }
  return {};
}

Result<void> check_watch_prefix(std::string_view prefix) {
  if (!prefix.starts_with("//")) {
    return fail("WATCH prefix must be coordinate starting with '//', got: '{}'",
                redact_secrets(prefix));
  }
  return {};
}

// Unlike check_detach, this refusal carries no Forbidden code. Its text begins with the wire error
// reply word and the access-denied word.
Result<void> check_audit_subscriber(const acl::Identity& identity) {
  if (!is_ring0_identity(identity)) {
    return fail("{} {} ring0 identity required", wire::reply::kError, wire::kAccessDenied);
  }
  return {};
}

// Internal identities pass check_audit_subscriber, but only external ring0 identities have their
// subscriptions logged.
bool logs_audit_subscription(const acl::Identity& identity) {
  return !identity.is_internal() && is_ring0_identity(identity);
}

// For example, command STORE, identity name n and target t give "|STORE|n|t".
std::string audit_line(std::string_view command_word, const acl::Identity& identity,
                       std::string_view target) {
  return fmt::format("|{}|{}|{}", command_word, identity.name(), target);
}

// WATCH lines mark a stored coordinate with "+ " and a detached one with "- ".
std::string watch_line_stored(std::string_view versioned_coordinate) {
  return fmt::format("+ {}", versioned_coordinate);
}

std::string watch_line_detached(std::string_view versioned_coordinate) {
  return fmt::format("- {}", versioned_coordinate);
}

}  // namespace vusk::vuskd::repository
