/*
 * Turns target text into the group, app and location of an add. It accepts only an index-method
 * URC whose three parts are all non-empty, and reports every other case as an input or plain CLI
 * error.
 */
#include "vusk/cli/add_coordinate.hpp"

#include <fmt/format.h>

#include "vusk/packet/urc.hpp"

namespace vusk::cli {

CliResult<AddCoordinate> parse_add_coordinate_for_headers(const std::string& target) {
  auto urc = packet::URC::parse(target);
  if (!urc) return cli_fail(CliError::input(fmt::format("invalid URC: {}", urc.error().full())));
  if (urc->method() != packet::UrcMethod::Index) {
    return plain_fail("URC must be a coordinate (not hash)");
  }
  packet::UrcParts parts = urc->parts();
  // Any single empty part is refused, so a URC that parses but lacks a location cannot reach an
  // add.
  if (parts.group.empty() || parts.app.empty() || parts.location.empty()) {
    return plain_fail(
        "invalid coordinate for add: expected //group/app/location (example: //u/app/file.txt)");
  }
  return AddCoordinate{std::move(parts.group), std::move(parts.app), std::move(parts.location)};
}

}  // namespace vusk::cli
