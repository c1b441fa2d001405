#pragma once
// The coordinates the route commands take, and the route key helpers.
//
// Each parser reads its argument as a URC. Failures, in check order: the
// input error "invalid coordinate: {}" (exit 6) for a text that is no URC;
// "must be a coordinate, not hash"; then the shape messages below.

#include <optional>
#include <string>
#include <string_view>

#include "vusk/cli/cli_error.hpp"

namespace vusk::cli {

struct RouteCoordinate {
  std::string group;
  std::string app;
};

// //group/app[/location], the location ignored: "coordinate must include
// group and app: //group/app[/location]".
CliResult<RouteCoordinate> parse_route_coordinate(std::string_view text);
// Exactly //group/app: "coordinate must include group and app:
// //group/app", "route app coordinate must be exactly //group/app (no
// location)".
CliResult<RouteCoordinate> parse_route_app_coordinate(std::string_view text);
// Exactly //group: "coordinate must include group: //group", "group
// coordinate must be exactly //group (no app)".
CliResult<std::string> parse_route_group_coordinate(std::string_view text);

struct RouteAuthTarget {
  std::string group;
  std::optional<std::string> app;  // none: the group-level record
};
// //group or //group/app: "coordinate must include group: //group or
// //group/app", "route auth target must be exactly //group or
// //group/app".
CliResult<RouteAuthTarget> parse_route_auth_target(std::string_view text);

// //repo/route/auth/<group> or //repo/route/auth/<group>/<app>.
std::string route_auth_urc(const RouteAuthTarget& target);

// The "V." text of a "&." signing key text: "invalid signing key: {}",
// "invalid signing key: expected '&' prefix", "failed to derive
// verification key: {}".
CliResult<std::string> derive_verification_key(std::string_view signing_key);

// A header text with the value of every "Auth" line cut after its first
// "|" and "<redacted>" put there, so a stored signer's secret never shows.
std::string redact_auth_lines(std::string_view text);

}  // namespace vusk::cli
