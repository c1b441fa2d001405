#pragma once
// The command-line walk both front ends share: arguments after the program
// name, left to right; an option word matches a whole argument exactly; an
// option with a value takes the next argument unchanged ("{name} requires
// a value" when there is none); a repeated option replaces the earlier
// value; any other argument fails with "unknown option: {}". The table and
// what each option sets are the program's.

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "vusk/common/result.hpp"

namespace vusk::fsmodel {

struct OptionSpec {
  std::string_view name;  // "--home"
  bool takes_value = false;
  // Given the value (empty for a flag).
  std::function<void(std::string_view value)> apply;
};

// True when any argument after the program name is "-h" or "--help".
bool asks_for_help(std::span<const std::string> args);

// Walks `args` (the program name first) through `options`.
Result<void> walk_options(std::span<const std::string> args, std::span<const OptionSpec> options);

}  // namespace vusk::fsmodel
