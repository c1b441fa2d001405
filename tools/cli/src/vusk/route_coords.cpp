/*
 * Parses user-typed coordinates into the group/app shapes that the route commands accept. Every
 * parser first goes through one URC check that rejects hash-form coordinates, then enforces which
 * of group, app and location must be present or absent. The file also builds the address of a
 * route auth record and derives a verification key from '&'-typed signing key text. It also masks
 * the value of Auth header lines in header text so that they can be printed.
 */
#include "vusk/cli/route_coords.hpp"

#include <fmt/format.h>

#include "vusk/packet/keys.hpp"
#include "vusk/packet/urc.hpp"
#include "vusk/vsb3/typed_text.hpp"

namespace vusk::cli {
namespace {

// Shared first step for every parser below. A URC parse failure becomes an input error carrying
// the URC's own error text. Only Index-method coordinates pass, and their parts are handed back
// for each caller's shape checks.
CliResult<packet::UrcParts> coordinate_parts(std::string_view text) {
  auto urc = packet::URC::parse(std::string(text));
  if (!urc) {
    return cli_fail(CliError::input(fmt::format("invalid coordinate: {}", urc.error().full())));
  }
  if (urc->method() != packet::UrcMethod::Index) return plain_fail("must be a coordinate, not hash");
  return urc->parts();
}

}  // namespace

// A location is accepted and dropped: "//g/a/x" yields {g, a}, the same as "//g/a".
CliResult<RouteCoordinate> parse_route_coordinate(std::string_view text) {
  VUSK_ASSIGN_OR_RETURN(packet::UrcParts parts, coordinate_parts(text));
  if (parts.group.empty() || parts.app.empty()) {
    return plain_fail("coordinate must include group and app: //group/app[/location]");
  }
  return RouteCoordinate{std::move(parts.group), std::move(parts.app)};
}

// Same shape as parse_route_coordinate, except that a trailing location is an error instead of
// being ignored.
CliResult<RouteCoordinate> parse_route_app_coordinate(std::string_view text) {
  VUSK_ASSIGN_OR_RETURN(packet::UrcParts parts, coordinate_parts(text));
  if (parts.group.empty() || parts.app.empty()) {
    return plain_fail("coordinate must include group and app: //group/app");
  }
  if (!parts.location.empty()) {
    return plain_fail("route app coordinate must be exactly //group/app (no location)");
  }
  return RouteCoordinate{std::move(parts.group), std::move(parts.app)};
}

CliResult<std::string> parse_route_group_coordinate(std::string_view text) {
  VUSK_ASSIGN_OR_RETURN(packet::UrcParts parts, coordinate_parts(text));
  if (parts.group.empty()) return plain_fail("coordinate must include group: //group");
  if (!parts.app.empty()) return plain_fail("group coordinate must be exactly //group (no app)");
  return std::move(parts.group);
}

// The app is optional: "//g" gives app = nullopt, while "//g/a" gives app = "a". Anything with a
// location is refused.
CliResult<RouteAuthTarget> parse_route_auth_target(std::string_view text) {
  VUSK_ASSIGN_OR_RETURN(packet::UrcParts parts, coordinate_parts(text));
  if (parts.group.empty()) return plain_fail("coordinate must include group: //group or //group/app");
  if (!parts.location.empty()) {
    return plain_fail("route auth target must be exactly //group or //group/app");
  }
  RouteAuthTarget target{std::move(parts.group), std::nullopt};
  if (!parts.app.empty()) target.app = std::move(parts.app);
  return target;
}

// Builds the address of the record that write_route_auth_config stores: {g, nullopt} gives
// "//repo/route/auth/g", and {g, a} gives "//repo/route/auth/g/a".
std::string route_auth_urc(const RouteAuthTarget& target) {
  if (target.app) return fmt::format("//repo/route/auth/{}/{}", target.group, *target.app);
  return fmt::format("//repo/route/auth/{}", target.group);
}

// Decodes the typed text, requires the '&' type marker, and derives the verification key from the
// decoded bytes. Each failure is reported with its own message.
CliResult<std::string> derive_verification_key(std::string_view signing_key) {
  auto decoded = vsb3::t_b64a_h3_decode(signing_key);
  if (!decoded) {
    return plain_fail(fmt::format("invalid signing key: {}", decoded.error().to_string()));
  }
  if (decoded->type != '&') return plain_fail("invalid signing key: expected '&' prefix");
  auto vkey = packet::get_verification_key(decoded->bytes);
  if (!vkey) {
    return plain_fail(fmt::format("failed to derive verification key: {}", vkey.error().to_string()));
  }
  return std::move(vkey).value();
}

// Works line by line. On a line that starts with "Auth: " and holds a '|', it keeps everything up
// to and including the first '|' and replaces the rest with "<redacted>". Example: "Auth:
// ring2:g|SECRET\r\n" becomes "Auth: ring2:g|<redacted>\r\n". Any other line, including an Auth
// line with no '|', is copied unchanged.
std::string redact_auth_lines(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    const auto lf = text.find('\n');
    // The slice includes its '\n', so copied lines keep their ending. A final line without '\n'
    // takes the rest of the text.
    const std::size_t end = lf == std::string_view::npos ? text.size() : lf + 1;
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end);
    const auto bar = line.find('|');
    if (line.starts_with("Auth: ") && bar != std::string_view::npos) {
      out += line.substr(0, bar + 1);
      out += "<redacted>";
      if (line.ends_with("\r\n")) {
        out += "\r\n";
      } else if (line.ends_with('\n')) {
        out += '\n';
      }
      continue;
    }
    out += line;
  }
  return out;
}

}  // namespace vusk::cli
