#pragma once
// The command-line option parser shared by every program.
//
// Grammar: "--name value" and "--name=value" for long options; "-n value",
// "-nvalue" and grouped flags "-abc" for short ones; "--" ends the options;
// "-" alone and every other argument not starting with "-" is a free argument,
// wherever it stands. Refusals carry the option's name without dashes:
//   "Unrecognized option: '{}'", "Argument to option '{}' missing",
//   "Option '{}' given more than once", "Option '{}' does not take an argument",
//   "Required option '{}' missing".

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vusk/common/result.hpp"

namespace vusk {

enum class HasArg { Yes, No, Maybe };
enum class Occur { Optional, Multi, Required };

struct OptionSpec {
  std::string short_name;  // one character, or empty
  std::string long_name;   // or empty
  std::string hint;        // argument hint, e.g. "FILE"
  std::string description;
  HasArg has_arg = HasArg::No;
  Occur occur = Occur::Optional;
};

class Matches;

// Index of the option called `name` (short or long), if any.
std::optional<std::size_t> find_option(std::span<const OptionSpec> specs, std::string_view name);

class OptionSet {
 public:
  // A value, given at most once.
  OptionSet& optopt(std::string short_name, std::string long_name, std::string description,
                    std::string hint);
  // A value, repeatable; the values are kept in command-line order.
  OptionSet& optmulti(std::string short_name, std::string long_name, std::string description,
                      std::string hint);
  // A flag, given at most once.
  OptionSet& optflag(std::string short_name, std::string long_name, std::string description);
  OptionSet& add(OptionSpec spec);

  Result<Matches> parse(std::span<const std::string> args) const;

  const std::vector<OptionSpec>& specs() const { return specs_; }

 private:
  std::vector<OptionSpec> specs_;
};

class Matches {
 public:
  // `name` is either the short or the long name of a registered option.
  bool opt_present(std::string_view name) const;
  std::optional<std::string> opt_str(std::string_view name) const;  // first value
  std::vector<std::string> opt_strs(std::string_view name) const;   // all values
  const std::vector<std::string>& free() const { return free_; }

 private:
  friend class OptionSet;
  struct Given {
    std::optional<std::string> value;
  };
  const std::vector<Given>* lookup(std::string_view name) const;

  std::vector<OptionSpec> specs_;  // a copy, so the matches outlive the set
  std::vector<std::vector<Given>> given_;  // per registered option
  std::vector<std::string> free_;
};

}  // namespace vusk
