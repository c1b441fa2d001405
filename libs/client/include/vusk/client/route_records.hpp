#pragma once
// Public route records: where a public group's repositories live and which
// keys speak for the group and its apps, checked as read, and the canonical
// lookup that walks them from the route root one label at a time.
//
//   group record  Seal at //P/route/group/L, sealed by the parent's key
//                 (the route-root key when P is u); Group P, App route,
//                 Location group/L, Upstream, Route-Authority-Key, and
//                 optional Upstream-Verification-Key and Home-App
//   app record    Seal at //G/route/app/A, sealed by G's Route-Authority-Key
//                 (the route-root key for G = u); Group G, App route,
//                 Location app/A, optional Upstream,
//                 Upstream-Verification-Key and Content-Authority
//
// Header lookups take the first header of a name, through the layers,
// outermost first. Every failure made here is a packet-kind error; the
// fetcher's errors are passed on unchanged.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vusk/client/target_spec.hpp"
#include "vusk/common/result.hpp"
#include "vusk/packet/packet.hpp"

namespace vusk::client {

// Looks up an environment variable; nothing when unset or not UTF-8.
using EnvFn = std::function<std::optional<std::string>(std::string_view name)>;
// The process environment as an EnvFn.
std::optional<std::string> process_env_value(std::string_view name);

// Fetches the current version of one stored packet from a target. A daemon
// that has nothing there answers with a Null error reply, which a datagram
// fetch returns as a packet and a session fetch as a NOT_FOUND error.
using RouteFetch =
    std::function<Result<packet::Packet>(const ViaSpec& target, std::string_view coordinate)>;

struct RouteRootConfig {
  std::string verification_key;
  ViaSpec server{ViaSpec::Network{}};  // always a network target

  // _VUSK_ROUTE_ROOT_SERVER (unset or blank: the built-in server), parsed
  // with no default host; _VUSK_ROUTE_ROOT_PUBKEY trimmed (unset or blank:
  // the built-in key). Failures, in order: the target parse error's text;
  // "route root server must be a network via, got: {}"; "invalid
  // route-root.vkey UTF-8: {}"; the key check's messages.
  static Result<RouteRootConfig> load(const EnvFn& env);
};

// The built-in defaults, fixed at build time.
std::string_view builtin_route_root_server();
std::string_view builtin_route_root_key_file();

struct GroupRouteRecord {
  std::string parent_group;
  std::string label;
  std::string group;  // the full name
  std::string route_authority_key;
  std::string signer;
  std::optional<std::string> upstream_verification_key;
  std::optional<std::string> home_app;
  ViaSpec upstream{ViaSpec::Network{}};
};

struct AppRouteRecord {
  std::string signer;
  std::optional<std::string> upstream_verification_key;
  std::optional<std::string> content_authority;
  std::optional<ViaSpec> upstream;
};

struct RouteLookup {
  std::string root_key;
  std::vector<GroupRouteRecord> groups;  // top-level group first; empty for u
  AppRouteRecord app;
  std::optional<std::string> upstream_verification_key;
  std::optional<std::string> content_authority;
  std::optional<GroupRouteRecord> group;  // the last of `groups`
  ViaSpec upstream{ViaSpec::Network{}};
};

// Both non-empty and the group not beginning with "~".
bool is_public_name(std::string_view group, std::string_view app);

// Labels split at ".", rightmost first. "invalid public group: {}" when any
// label is empty.
Result<std::vector<std::string>> split_group_labels(std::string_view group);

// L below u; L.P below any other parent P.
std::string reconstruct_child_group(std::string_view parent, std::string_view label);

// A "V." key text: "invalid verification key: {}" with the decoder's
// message, or "invalid verification key: expected V.<...>.H3".
Result<void> validate_verification_key(std::string_view text);

// The first header of that name, or "{} missing {} header" (kind, name).
Result<std::string> require_header(const packet::Packet& packet, std::string_view name,
                                   std::string_view kind);

// True when the error has the code NotFound.
bool is_not_found(const Error& error);
// A Null whose data (invalid UTF-8 counts as empty) contains NOT_FOUND.
bool is_null_not_found(const packet::Packet& packet);
// "{} response: {}" with the kind and the Null's first data line; "(invalid
// UTF-8)" or ERROR INVALID empty null response in its place.
Error null_packet_error(const packet::Packet& packet, std::string_view kind);

// Checks in the documented order; the first failure ends it.
Result<GroupRouteRecord> parse_group_record(const packet::Packet& packet,
                                            std::string_view expected_key,
                                            std::string_view parent, std::string_view label);
Result<AppRouteRecord> parse_app_record(const packet::Packet& packet,
                                        const std::vector<std::string>& allowed_keys,
                                        std::string_view group, std::string_view app);

// The canonical route of group G and app A from public records only.
// Refuses local and private names ("route lookup skipped for local/private
// name: //{}/{}") before reading the environment or fetching anything; a
// missing record is an error, except the root's app record consulted for
// a content authority, whose NOT_FOUND means none.
Result<RouteLookup> lookup_route(std::string_view group, std::string_view app, const EnvFn& env,
                                 const RouteFetch& fetch);

}  // namespace vusk::client
