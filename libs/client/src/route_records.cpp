/*
 * Resolves a public //group/app name to an upstream via by walking signed route records down from
 * a configured root. RouteRootConfig::load picks the root server and root verification key from
 * the environment or from build-time defaults. lookup_route then fetches one group record per dot
 * label, right to left, through the caller's fetch function. Each record's Route-Authority-Key and
 * Upstream become the expected signer and the server for the next fetch. parse_group_record and
 * parse_app_record check the Seal signer and the Group, App and Location headers against what the
 * walk expects before any field goes into a record.
 */
#include "vusk/client/route_records.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "vusk/common/fail.hpp"
#include "vusk/common/utf8.hpp"
#include "vusk/common/white_space.hpp"
#include "vusk/common/wire_words.hpp"
#include "vusk/vsb3/typed_text.hpp"

#ifndef VUSK_ROUTE_ROOT_SERVER
// Build-time override points for the root server via and the root verification key text.
// RouteRootConfig::load uses them only when the matching environment variable is unset or blank.
#define VUSK_ROUTE_ROOT_SERVER "udp+127.0.0.1:4777"
#endif
#ifndef VUSK_ROUTE_ROOT_VKEY
#define VUSK_ROUTE_ROOT_VKEY ""
#endif

namespace vusk::client {
namespace {

// Passed as the kind argument so each missing-header or null-reply message names which record type
// failed.
constexpr std::string_view kGroupKind = "group route record";
constexpr std::string_view kAppKind = "app route record";

Error packet_error(std::string message) { return Error(ErrorCode::Invalid, std::move(message)); }

// Copies the header into an owned string so the result outlives the packet. An absent header gives
// nullopt, while a present empty header gives an empty string; parse_group_record relies on that
// difference to reject an empty Home-App.
std::optional<std::string> header_value(const packet::Packet& packet, std::string_view name) {
  auto value = packet.header(name);
  if (!value) return std::nullopt;
  return std::string(*value);
}

// Parses an Upstream header as a via with no default, re-wrapping any parser error as Invalid with
// the parser's own text.
Result<ViaSpec> parse_upstream(std::string_view text) {
  auto spec = parse_via_inner(text, std::nullopt);
  if (!spec) return Unexpected(packet_error(spec.error().to_string()));
  return std::move(spec).value();
}

// Used only to list the allowed signer keys in the app record mismatch message.
std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += sep;
    out += items[i];
  }
  return out;
}

}  // namespace

// Returns the variable only when it is set and valid UTF-8. Any other value counts as unset, so a
// malformed value falls back to the built-in default instead of failing.
std::optional<std::string> process_env_value(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::string_view builtin_route_root_server() { return VUSK_ROUTE_ROOT_SERVER; }
std::string_view builtin_route_root_key_file() { return VUSK_ROUTE_ROOT_VKEY; }

// The server comes from the environment when that value has any non-blank character, but it is
// used as given, not trimmed, and must parse to a Network via; other via kinds are rejected. The
// key comes from the environment value trimmed, or else from the built-in text, and either source
// must decode as a V-typed key.
Result<RouteRootConfig> RouteRootConfig::load(const EnvFn& env) {
  std::string server_text(builtin_route_root_server());
  if (auto value = env("_VUSK_ROUTE_ROOT_SERVER"); value && !trim_white_space(*value).empty()) {
    server_text = *value;
  }
  auto server = parse_via_inner(server_text, std::nullopt);
  if (!server) return Unexpected(packet_error(server.error().to_string()));
  if (!std::holds_alternative<ViaSpec::Network>(server->value)) {
    return Unexpected(
        packet_error(fmt::format("route root server must be a network via, got: {}", server_text)));
  }
  std::string key;
  if (auto value = env("_VUSK_ROUTE_ROOT_PUBKEY"); value && !trim_white_space(*value).empty()) {
    key = std::string(trim_white_space(*value));
  } else {
    // The built-in text is treated as the key itself. It is checked for UTF-8 before trimming, so
    // a bad build value reports a UTF-8 error rather than a decode error.
    const std::string_view file = builtin_route_root_key_file();
    if (!is_valid_utf8(file)) {
      return Unexpected(
          packet_error(fmt::format("invalid route-root.vkey UTF-8: {}", utf8_error(file))));
    }
    key = std::string(trim_white_space(file));
  }
  VUSK_TRY(validate_verification_key(key));
  return RouteRootConfig{std::move(key), std::move(server).value()};
}

// A public name needs both parts non-empty and a group not starting with '~'; lookup_route refuses
// every other name before touching the network.
bool is_public_name(std::string_view group, std::string_view app) {
  return !group.empty() && !app.empty() && !group.starts_with('~');
}

// Splits on dots from the right, so the top-level label comes first: "b.a" yields ["a", "b"]. Any
// empty label fails, which covers an empty group and leading, trailing or doubled dots. A
// successful result therefore always holds at least one label.
Result<std::vector<std::string>> split_group_labels(std::string_view group) {
  std::vector<std::string> labels;
  std::string_view rest = group;
  for (;;) {
    const auto dot = rest.rfind('.');
    const std::string_view label = dot == std::string_view::npos ? rest : rest.substr(dot + 1);
    if (label.empty()) {
      return Unexpected(packet_error(fmt::format("invalid public group: {}", group)));
    }
    labels.emplace_back(label);
    if (dot == std::string_view::npos) return labels;
    rest = rest.substr(0, dot);
  }
}

// Undoes one split step. The child of "u" is the bare label; any other parent gets the label
// prefixed, so parent "a" and label "b" give "b.a".
std::string reconstruct_child_group(std::string_view parent, std::string_view label) {
  if (parent == "u") return std::string(label);
  return fmt::format("{}.{}", label, parent);
}

// Accepts the text only if it decodes as typed text whose type is 'V'; the decoded content is
// otherwise discarded.
Result<void> validate_verification_key(std::string_view text) {
  auto decoded = vsb3::t_b64a_h3_decode(text);
  if (!decoded) {
    return Unexpected(
        packet_error(fmt::format("invalid verification key: {}", decoded.error().to_string())));
  }
  if (decoded->type != 'V') {
    return Unexpected(packet_error("invalid verification key: expected V.<...>.H3"));
  }
  return {};
}

Result<std::string> require_header(const packet::Packet& packet, std::string_view name,
                                   std::string_view kind) {
  auto value = header_value(packet, name);
  if (!value) return Unexpected(packet_error(fmt::format("{} missing {} header", kind, name)));
  return std::move(*value);
}

bool is_not_found(const Error& error) { return error.code() == ErrorCode::NotFound; }

// True for a Null packet whose data is valid UTF-8 and contains the not-found word anywhere.
// lookup_route uses this to treat a missing root app record as absent rather than as an error.
bool is_null_not_found(const packet::Packet& packet) {
  if (packet.packet_type() != packet::PacketType::Null) return false;
  const std::string_view data = packet.data();
  return is_valid_utf8(data) && data.find(wire::kNotFound) != std::string_view::npos;
}

// Builds the error for a Null reply from the first line of its data, dropping a trailing CR. Empty
// data gets a synthetic error line and non-UTF-8 data a fixed placeholder, so raw bytes never
// reach the message.
Error null_packet_error(const packet::Packet& packet, std::string_view kind) {
  const std::string_view data = packet.data();
  std::string line;
  if (data.empty()) {
    line = fmt::format("{} {} empty null response", wire::reply::kError, wire::kInvalid);
  } else if (!is_valid_utf8(data)) {
    line = "(invalid UTF-8)";
  } else {
    std::string_view first = data.substr(0, data.find('\n'));
    if (first.ends_with('\r')) first.remove_suffix(1);
    line = std::string(first);
  }
  return packet_error(fmt::format("{} response: {}", kind, line));
}

// Checks run in a fixed order and stop at the first failure: the expected key itself, Null or
// non-Seal type, Seal-By equal to expected_key, Group equal to parent, App equal to route,
// Location equal to group/<label>, a parsable Upstream, a V-typed Route-Authority-Key, then the
// optional Upstream-Verification-Key and Home-App.
Result<GroupRouteRecord> parse_group_record(const packet::Packet& packet,
                                            std::string_view expected_key,
                                            std::string_view parent, std::string_view label) {
  VUSK_TRY(validate_verification_key(expected_key));
  if (packet.packet_type() == packet::PacketType::Null) {
    return Unexpected(null_packet_error(packet, kGroupKind));
  }
  if (packet.packet_type() != packet::PacketType::Seal) {
    return Unexpected(packet_error(fmt::format("group route record must be a Seal, got {}",
                                               packet::packet_type_name(packet.packet_type()))));
  }
  VUSK_ASSIGN_OR_RETURN(std::string signer, require_header(packet, "Seal-By", kGroupKind));
  if (signer != expected_key) {
    return Unexpected(packet_error(fmt::format(
        "group route record signer mismatch: expected {}, got {}", expected_key, signer)));
  }
  VUSK_ASSIGN_OR_RETURN(const std::string group, require_header(packet, "Group", kGroupKind));
  if (group != parent) {
    return Unexpected(packet_error(
        fmt::format("group route record Group must be '{}', got '{}'", parent, group)));
  }
  VUSK_ASSIGN_OR_RETURN(const std::string app, require_header(packet, "App", kGroupKind));
  if (app != "route") {
    return Unexpected(
        packet_error(fmt::format("group route record App must be 'route', got '{}'", app)));
  }
  VUSK_ASSIGN_OR_RETURN(const std::string location,
                        require_header(packet, "Location", kGroupKind));
  const std::string want_location = fmt::format("group/{}", label);
  if (location != want_location) {
    return Unexpected(packet_error(fmt::format(
        "group route record Location must be '{}', got '{}'", want_location, location)));
  }
  VUSK_ASSIGN_OR_RETURN(const std::string upstream_text,
                        require_header(packet, "Upstream", kGroupKind));
  VUSK_ASSIGN_OR_RETURN(ViaSpec upstream, parse_upstream(upstream_text));
  VUSK_ASSIGN_OR_RETURN(std::string authority,
                        require_header(packet, "Route-Authority-Key", kGroupKind));
  VUSK_TRY(validate_verification_key(authority));
  auto upstream_key = header_value(packet, "Upstream-Verification-Key");
  if (upstream_key) VUSK_TRY(validate_verification_key(*upstream_key));
  auto home_app = header_value(packet, "Home-App");
  // A Home-App header that is present but empty is rejected; an absent one stays nullopt in the
  // record.
  if (home_app && home_app->empty()) {
    return Unexpected(packet_error("group route record Home-App must be non-empty"));
  }
  GroupRouteRecord record;
  record.parent_group = std::string(parent);
  record.label = std::string(label);
  // The full group name is rebuilt from parent and label, because the Group header names the
  // parent, not the child.
  record.group = reconstruct_child_group(parent, label);
  record.route_authority_key = std::move(authority);
  record.signer = std::move(signer);
  record.upstream_verification_key = std::move(upstream_key);
  record.home_app = std::move(home_app);
  record.upstream = std::move(upstream);
  return record;
}

// The signer must equal one of allowed_keys, so an empty list rejects every record. Unlike group
// records, Upstream, Upstream-Verification-Key and Content-Authority are optional here, and each
// is validated only when present.
Result<AppRouteRecord> parse_app_record(const packet::Packet& packet,
                                        const std::vector<std::string>& allowed_keys,
                                        std::string_view group, std::string_view app) {
  if (packet.packet_type() == packet::PacketType::Null) {
    return Unexpected(null_packet_error(packet, kAppKind));
  }
  if (packet.packet_type() != packet::PacketType::Seal) {
    return Unexpected(packet_error(fmt::format("app route record must be a Seal, got {}",
                                               packet::packet_type_name(packet.packet_type()))));
  }
  VUSK_ASSIGN_OR_RETURN(std::string signer, require_header(packet, "Seal-By", kAppKind));
  bool allowed = false;
  for (const auto& key : allowed_keys) allowed = allowed || key == signer;
  if (!allowed) {
    return Unexpected(
        packet_error(fmt::format("app route record signer mismatch: got {}, expected one of: {}",
                                 signer, join(allowed_keys, ", "))));
  }
  VUSK_ASSIGN_OR_RETURN(const std::string got_group, require_header(packet, "Group", kAppKind));
  if (got_group != group) {
    return Unexpected(packet_error(
        fmt::format("app route record Group must be '{}', got '{}'", group, got_group)));
  }
  VUSK_ASSIGN_OR_RETURN(const std::string got_app, require_header(packet, "App", kAppKind));
  if (got_app != "route") {
    return Unexpected(
        packet_error(fmt::format("app route record App must be 'route', got '{}'", got_app)));
  }
  VUSK_ASSIGN_OR_RETURN(const std::string location, require_header(packet, "Location", kAppKind));
  const std::string want_location = fmt::format("app/{}", app);
  if (location != want_location) {
    return Unexpected(packet_error(fmt::format(
        "app route record Location must be '{}', got '{}'", want_location, location)));
  }
  AppRouteRecord record;
  record.signer = std::move(signer);
  if (auto text = header_value(packet, "Upstream")) {
    VUSK_ASSIGN_OR_RETURN(record.upstream, parse_upstream(*text));
  }
  record.upstream_verification_key = header_value(packet, "Upstream-Verification-Key");
  if (record.upstream_verification_key) {
    VUSK_TRY(validate_verification_key(*record.upstream_verification_key));
  }
  record.content_authority = header_value(packet, "Content-Authority");
  if (record.content_authority) VUSK_TRY(validate_verification_key(*record.content_authority));
  return record;
}

// Worked trace for group "b.a": labels are ["a","b"]. It fetches //u/route/group/a from the root
// server, signed by the root key. It then fetches //a/route/group/b from that record's Upstream,
// signed by its Route-Authority-Key. Finally it fetches //b.a/route/app/<app> from the last
// Upstream, signed by the last authority key.
Result<RouteLookup> lookup_route(std::string_view group, std::string_view app, const EnvFn& env,
                                 const RouteFetch& fetch) {
  if (!is_public_name(group, app)) {
    return Unexpected(packet_error(
        fmt::format("route lookup skipped for local/private name: //{}/{}", group, app)));
  }
  VUSK_ASSIGN_OR_RETURN(const RouteRootConfig root, RouteRootConfig::load(env));
  RouteLookup out;
  out.root_key = root.verification_key;
  const std::string app_coordinate_at_root = fmt::format("//u/route/app/{}", app);

  // The root group has no group records, so the app record comes straight from the root server
  // under the root key. It must carry its own Upstream because there is no group upstream to fall
  // back on.
  if (group == "u") {
    VUSK_ASSIGN_OR_RETURN(const packet::Packet fetched, fetch(root.server, app_coordinate_at_root));
    VUSK_ASSIGN_OR_RETURN(out.app, parse_app_record(fetched, {root.verification_key}, "u", app));
    if (!out.app.upstream) {
      return Unexpected(
          packet_error(fmt::format("public app record missing Upstream: //u/route/app/{}", app)));
    }
    out.upstream_verification_key = out.app.upstream_verification_key;
    out.content_authority = out.app.content_authority;
    out.upstream = *out.app.upstream;
    return out;
  }

  VUSK_ASSIGN_OR_RETURN(const std::vector<std::string> labels, split_group_labels(group));
  std::string parent = "u";
  std::string expected_key = root.verification_key;
  ViaSpec server = root.server;
  // Each step hands trust down the chain: this record's authority key must sign the next record,
  // and its Upstream is the server for the next fetch.
  for (const auto& label : labels) {
    const std::string coordinate = fmt::format("//{}/route/group/{}", parent, label);
    VUSK_ASSIGN_OR_RETURN(const packet::Packet fetched, fetch(server, coordinate));
    VUSK_ASSIGN_OR_RETURN(GroupRouteRecord record,
                          parse_group_record(fetched, expected_key, parent, label));
    expected_key = record.route_authority_key;
    parent = record.group;
    server = record.upstream;
    out.groups.push_back(std::move(record));
  }
  // labels is never empty at this point, so the loop ran at least once and back() is valid.
  const GroupRouteRecord& last = out.groups.back();
  const std::string app_coordinate = fmt::format("//{}/route/app/{}", group, app);
  VUSK_ASSIGN_OR_RETURN(const packet::Packet fetched, fetch(last.upstream, app_coordinate));
  VUSK_ASSIGN_OR_RETURN(out.app,
                        parse_app_record(fetched, {last.route_authority_key}, group, app));
  // Values present in the app record override the last group's upstream and upstream key; absent
  // ones inherit the group's.
  out.upstream = out.app.upstream ? *out.app.upstream : last.upstream;
  out.upstream_verification_key = out.app.upstream_verification_key
                                      ? out.app.upstream_verification_key
                                      : last.upstream_verification_key;
  out.content_authority = out.app.content_authority;
  // When the app record names no Content-Authority, the root's app record for the same app name is
  // consulted. A NotFound fetch error or a not-found Null reply leaves it unset, while any other
  // fetch or parse failure fails the whole lookup.
  if (!out.content_authority) {
    auto at_root = fetch(root.server, app_coordinate_at_root);
    if (!at_root) {
      if (!is_not_found(at_root.error())) return Unexpected(std::move(at_root).error());
    } else if (!is_null_not_found(*at_root)) {
      VUSK_ASSIGN_OR_RETURN(const AppRouteRecord root_app,
                            parse_app_record(*at_root, {root.verification_key}, "u", app));
      out.content_authority = root_app.content_authority;
    }
  }
  out.group = last;
  return out;
}

}  // namespace vusk::client
