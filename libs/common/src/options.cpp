/*
 * A command-line option parser. OptionSet collects OptionSpecs through chained add calls. parse
 * walks the arguments into a Matches that holds the free arguments and, for each spec at the same
 * index, the list of its occurrences with any values. After the walk, parse enforces the Required
 * and Multi rules. Matches then answers queries by option name.
 */
#include "vusk/common/options.hpp"

#include "vusk/common/fail.hpp"

namespace vusk {
namespace {

// A lone "-" counts as a free argument.
bool looks_like_option(std::string_view arg) { return arg.size() > 1 && arg[0] == '-'; }

}  // namespace

OptionSet& OptionSet::add(OptionSpec spec) {
  specs_.push_back(std::move(spec));
  return *this;
}

OptionSet& OptionSet::optopt(std::string s, std::string l, std::string d, std::string h) {
  return add({std::move(s), std::move(l), std::move(h), std::move(d), HasArg::Yes, Occur::Optional});
}

OptionSet& OptionSet::optmulti(std::string s, std::string l, std::string d, std::string h) {
  return add({std::move(s), std::move(l), std::move(h), std::move(d), HasArg::Yes, Occur::Multi});
}

OptionSet& OptionSet::optflag(std::string s, std::string l, std::string d) {
  return add({std::move(s), std::move(l), "", std::move(d), HasArg::No, Occur::Optional});
}

// Linear search that returns the first matching index.
std::optional<std::size_t> find_option(std::span<const OptionSpec> specs, std::string_view name) {
  for (std::size_t i = 0; i < specs.size(); ++i) {
    const auto& s = specs[i];
    // A one-character name is a short name, even when written "--x".
    if (name.size() == 1 ? s.short_name == name : s.long_name == name) return i;
  }
  return std::nullopt;
}

Result<Matches> OptionSet::parse(std::span<const std::string> args) const {
  Matches m;
  // Matches keeps the specs so it can map names to indices in later lookups.
  m.specs_ = specs_;
  m.given_.resize(specs_.size());

  for (std::size_t pos = 0; pos < args.size(); ++pos) {
    const std::string& arg = args[pos];
    if (!looks_like_option(arg)) {
      m.free_.push_back(arg);
      continue;
    }
    if (arg == "--") {
      // Everything after "--" is free, even arguments that start with '-'.
      m.free_.insert(m.free_.end(), args.begin() + pos + 1, args.end());
      break;
    }

    std::vector<std::string> names;
    std::optional<std::string> inline_value;
    // "--name=value" is split at the first '='. "--name" has no inline value. "--=x" gives an
    // empty name, which is unrecognized.
    const bool is_long = arg[1] == '-';
    if (is_long) {
      std::string_view tail = std::string_view(arg).substr(2);
      auto eq = tail.find('=');
      names.emplace_back(tail.substr(0, eq));
      if (eq != std::string_view::npos) inline_value = std::string(tail.substr(eq + 1));
    } else {
      // Grouped short options; one that takes a value swallows the rest.
      for (std::size_t j = 1; j < arg.size(); ++j) {
        // With flag v and option o taking a value, "-vofile" yields names v and o with the inline
        // value "file". An unknown letter fails at once.
        std::string name(1, arg[j]);
        auto id = find_option(specs_, name);
        if (!id) return fail("Unrecognized option: '{}'", name);
        names.push_back(name);
        if (specs_[*id].has_arg != HasArg::No && j + 1 < arg.size()) {
          inline_value = arg.substr(j + 1);
          break;
        }
      }
    }

    // Any inline value belongs only to the last name.
    for (std::size_t k = 0; k < names.size(); ++k) {
      const std::string& name = names[k];
      const bool last = k + 1 == names.size();
      auto id = find_option(specs_, name);
      if (!id) return fail("Unrecognized option: '{}'", name);
      auto& given = m.given_[*id];
      switch (specs_[*id].has_arg) {
        case HasArg::No:
          // A flag written "--verbose=1" is rejected.
          if (last && inline_value) return fail("Option '{}' does not take an argument", name);
          given.push_back({});
          break;
        case HasArg::Maybe:
          if (inline_value) {
            given.push_back({std::exchange(inline_value, std::nullopt)});
          } else if (is_long || !last || pos + 1 >= args.size() || looks_like_option(args[pos + 1])) {
            given.push_back({});
          } else {
            given.push_back({args[++pos]});
          }
          break;
        case HasArg::Yes:
          if (inline_value) {
            given.push_back({std::exchange(inline_value, std::nullopt)});
          } else if (pos + 1 < args.size()) {
            given.push_back({args[++pos]});
          } else {
            return fail("Argument to option '{}' missing", name);
          }
          break;
      }
    }
  }

  // Required options need at least one occurrence, and non-Multi options allow at most one.
  for (std::size_t i = 0; i < specs_.size(); ++i) {
    const auto& s = specs_[i];
    // Messages show the long name when there is one.
    const std::string& shown = s.long_name.empty() ? s.short_name : s.long_name;
    if (s.occur == Occur::Required && m.given_[i].empty())
      return fail("Required option '{}' missing", shown);
    if (s.occur != Occur::Multi && m.given_[i].size() > 1)
      return fail("Option '{}' given more than once", shown);
  }
  return m;
}

const std::vector<Matches::Given>* Matches::lookup(std::string_view name) const {
  auto id = find_option(specs_, name);
  // nullptr for an unknown name, which differs from a known name that was never given.
  return id ? &given_[*id] : nullptr;
}

bool Matches::opt_present(std::string_view name) const {
  auto g = lookup(name);
  return g && !g->empty();
}

std::optional<std::string> Matches::opt_str(std::string_view name) const {
  auto g = lookup(name);
  if (!g) return std::nullopt;
  // Returns the first occurrence that carries a value. Flag occurrences carry none.
  for (const auto& v : *g)
    if (v.value) return v.value;
  return std::nullopt;
}

std::vector<std::string> Matches::opt_strs(std::string_view name) const {
  std::vector<std::string> out;
  if (auto g = lookup(name))
    for (const auto& v : *g)
      if (v.value) out.push_back(*v.value);
  return out;
}

}  // namespace vusk
