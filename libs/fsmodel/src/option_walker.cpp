#include "vusk/fsmodel/option_walker.hpp"

#include <algorithm>

#include "vusk/common/fail.hpp"

namespace vusk::fsmodel {

// Checks a command's arguments against a table of options and runs each matched option's apply
// callback in order. The first argument is treated as the command name and never matched.
bool asks_for_help(std::span<const std::string> args) {
  if (args.empty()) return false;
  // A help flag counts anywhere after the first argument, even where it would be another option's
  // value.
  return std::any_of(args.begin() + 1, args.end(),
                     [](const std::string& arg) { return arg == "-h" || arg == "--help"; });
}

Result<void> walk_options(std::span<const std::string> args, std::span<const OptionSpec> options) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const auto spec = std::find_if(options.begin(), options.end(),
                                   [&](const OptionSpec& o) { return o.name == arg; });
    // Only exact matches count; there is no "--name=value" form.
    if (spec == options.end()) return fail(ErrorCode::Invalid, "unknown option: {}", arg);
    if (!spec->takes_value) {
      if (spec->apply) spec->apply({});
      continue;
    }
    // A value-taking option consumes the next argument whatever it looks like, even if it is
    // another option.
    if (i + 1 >= args.size()) return fail(ErrorCode::Invalid, "{} requires a value", arg);
    ++i;
    if (spec->apply) spec->apply(args[i]);
  }
  return {};
}

}  // namespace vusk::fsmodel
