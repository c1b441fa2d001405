#pragma once
// The coordinate a new packet is added at, from a target text.

#include <string>

#include "vusk/cli/cli_error.hpp"

namespace vusk::cli {

struct AddCoordinate {
  std::string group, app, location;
};

// Failures, in order: "invalid URC: {}" (an input error), "URC must be a
// coordinate (not hash)", "invalid coordinate for add: expected
// //group/app/location (example: //u/app/file.txt)".
CliResult<AddCoordinate> parse_add_coordinate_for_headers(const std::string& target);

}  // namespace vusk::cli
