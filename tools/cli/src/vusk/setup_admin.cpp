/*
 * Edits setup records held at a repository. get_setup fetches a record's headers with HEADERS, and
 * parse_headers turns them into an ordered HeaderList of name and value pairs. The rule and expire
 * helpers rewrite that list in place, and store_setup rebuilds the header text and sends it with
 * ADD for the repository to seal under Seal-By oldest. Which header names count as rules and as
 * expiry comes from SetupHeaderNames, so one set of helpers serves every kind of setup.
 * stored_lines picks the lines starting with "S." out of a reply, for display.
 */
#include "vusk/cli/setup_admin.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "vusk/cli/context.hpp"
#include "vusk/cli/reply_text.hpp"
#include "vusk/client/lines.hpp"
#include "vusk/common/utf8.hpp"
#include "vusk/common/wire_words.hpp"
#include "vusk/packet/name_rules.hpp"

namespace vusk::cli::admin {
namespace {

constexpr std::string_view kHeadersWord = wire::command::kHeaders;
constexpr std::string_view kAddWord = wire::command::kAdd;
// parse_headers skips lines that begin with this mark.
constexpr std::string_view kMarkColon = "\xF0\x9F\x96\xA7:";

// The coordinate of a rule value: the text after its first blank.
std::optional<std::string_view> rule_coordinate(std::string_view value) {
  // "rw. a/b" gives "a/b"; a value with no blank has no coordinate.
  const auto blank = value.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  return value.substr(blank + 1);
}

template <class Pred>
void drop_if(HeaderList& list, Pred pred) {
  std::erase_if(list, [&](const auto& pair) { return pred(pair.first, pair.second); });
}

// Headers the repository writes itself; copies read back are dropped on rebuild so they are not
// sent twice.
bool supplied_by_repository(std::string_view name) {
  for (std::string_view own : {"App", "TAI", "Group", "Seal-By", "Location", "Seal-Sig",
                               "Data-Length"}) {
    if (name == own) return true;
  }
  return false;
}

}  // namespace

CliResult<std::optional<std::string>> get_setup(CmdContext& context, std::string_view urc) {
  auto reply = context.send(kHeadersWord, urc);
  if (!reply) {
    const CliError& error = reply.error();
    const bool from_repository =
        error.kind() == CliErrorKind::Response || error.kind() == CliErrorKind::Fatal;
    // Only a not-found code coming from the repository means there is no setup yet, giving an
    // empty optional; any other failure passes through unchanged.
    if (from_repository && error.code_word() == wire::kNotFound) return std::optional<std::string>();
    return cli_fail(error);
  }
  if (!is_valid_utf8(*reply)) {
    return cli_fail(CliError::plain(utf8_error(*reply)).add_context("invalid UTF-8 in response"));
  }
  return std::optional<std::string>(std::move(reply).value());
}

HeaderList parse_headers(std::string_view text) {
  HeaderList list;
  for_each_line(text, [&](std::string_view line) {
    if (line.size() >= 5 && line.starts_with(kMarkColon)) return;
    // Split at the first ": ", so "A: b: c" gives name "A" and value "b: c"; lines without ": "
    // are dropped.
    const auto sep = line.find(": ");
    if (sep == std::string_view::npos) return;
    list.emplace_back(std::string(line.substr(0, sep)), std::string(line.substr(sep + 2)));
  });
  return list;
}

CliResult<void> validate_ops(std::string_view ops) {
  // Three characters, each one of r, w, l, d or '.'; positions are not checked, so "rwl" and "..d"
  // pass while "rwx" fails.
  if (ops.size() != 3) {
    return plain_fail("ops must be exactly 3 characters (e.g., 'rwl', 'r..', '...')");
  }
  for (const char c : ops) {
    if (std::string_view("rwld.").find(c) == std::string_view::npos) {
      return plain_fail(fmt::format("invalid ops character '{}' (use r/w/l/d/.)", c));
    }
  }
  return {};
}

CliResult<void> validate_tai(std::string_view tai) {
  // Checks only the length of 20 and the colon at index 10; the digits themselves are not checked.
  if (tai.size() != 20 || tai[10] != ':') {
    return plain_fail("invalid TAI format (expected ssssssssss:fffffffff)");
  }
  return {};
}

void add_rule(SetupHeaderNames names, HeaderList& list, std::string_view ops,
              std::string_view coordinate) {
  // Removing first keeps one rule per coordinate; the replacement goes last, and
  // build_setup_pac_headers re-sorts the rules anyway.
  remove_rule(names, list, coordinate);
  list.emplace_back(std::string(names.rule_header), fmt::format("{} {}", ops, coordinate));
}

void remove_rule(SetupHeaderNames names, HeaderList& list, std::string_view coordinate) {
  drop_if(list, [&](std::string_view name, std::string_view value) {
    // A rule value with no blank never matches, since its coordinate is an empty optional.
    return name == names.rule_header && rule_coordinate(value) == coordinate;
  });
}

void clear_rules(SetupHeaderNames names, HeaderList& list) {
  remove_named(list, names.rule_header);
}

std::vector<std::string> list_rules(SetupHeaderNames names, const HeaderList& list) {
  std::vector<std::string> rules;
  for (const auto& [name, value] : list) {
    if (name == names.rule_header) rules.push_back(value);
  }
  return rules;
}

void set_expire(SetupHeaderNames names, HeaderList& list, std::string_view tai) {
  // Leaves exactly one expire header, appended last.
  clear_expire(names, list);
  list.emplace_back(std::string(names.expire_header), std::string(tai));
}

void clear_expire(SetupHeaderNames names, HeaderList& list) {
  remove_named(list, names.expire_header);
}

void remove_named(HeaderList& list, std::string_view name) {
  drop_if(list, [&](std::string_view have, std::string_view) { return have == name; });
}

std::string build_setup_pac_headers(SetupHeaderNames names, std::string_view group,
                                    std::string_view app, std::string_view location,
                                    const HeaderList& list) {
  // Group, App and Location always lead, taken from the arguments rather than from the list.
  std::string text = fmt::format("Group: {}\nApp: {}\nLocation: {}\n", group, app, location);
  std::vector<std::string_view> rules;
  for (const auto& [name, value] : list) {
    if (supplied_by_repository(name)) continue;
    if (name == names.rule_header) {
      rules.push_back(value);
      continue;
    }
    text += fmt::format("{}: {}\n", name, value);
  }
  // The repository requires rules in non-decreasing key order.
  auto key = [](std::string_view value) {
    // Rules with no blank sort under the key of an empty coordinate; stable_sort keeps equal keys
    // in list order.
    return packet::acl_coord_sort_key(rule_coordinate(value).value_or(std::string_view()));
  };
  std::stable_sort(rules.begin(), rules.end(),
                   [&](std::string_view a, std::string_view b) { return key(a) < key(b); });
  for (std::string_view rule : rules) text += fmt::format("{}: {}\n", names.rule_header, rule);
  // Any Seal-By from the list was dropped above, so this is the only Seal-By.
  text += "Seal-By: oldest\n";
  return text;
}

CliResult<std::string> store_setup(CmdContext& context, SetupHeaderNames names,
                                   std::string_view group, std::string_view app,
                                   std::string_view location, const HeaderList& list) {
  const std::string headers = build_setup_pac_headers(names, group, app, location, list);
  VUSK_ASSIGN_OR_RETURN(std::string reply,
                        context.send(kAddWord, client::build_add_args(headers, std::string_view())));
  if (!is_valid_utf8(reply)) return plain_fail(utf8_error(reply));
  return reply;
}

std::string stored_lines(std::string_view reply, std::string_view label) {
  std::string out;
  for_each_line(reply, [&](std::string_view line) {
    // Each line starting "S." is prefixed with label and two blanks: label "acl" and line "S.x"
    // give "acl  S.x".
    if (line.starts_with("S.")) out += fmt::format("{}  {}\n", label, line);
  });
  return out;
}

}  // namespace vusk::cli::admin
