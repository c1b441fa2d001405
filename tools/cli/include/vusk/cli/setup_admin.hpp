#pragma once
// Access setups as the administration commands (ring1, ring2) edit them:
// the newest setup is fetched, its headers taken apart into an ordered
// list, edited, and the whole list stored again as a new version with an
// ADD that the repository seals itself ("Seal-By: oldest"). Nothing is
// changed in place; older versions stay.
//
// The editing rules never fail and keep every other pair where it is; an
// appended pair goes to the end. Callers learn that nothing was removed by
// comparing the list's length before and after. Names are compared whole
// and case-sensitively, values and coordinates byte for byte.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vusk/cli/cli_error.hpp"

namespace vusk::cli {
class CmdContext;
}

namespace vusk::cli::admin {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The header names that differ between kinds of setup.
struct SetupHeaderNames {
  std::string_view rule_header;
  std::string_view expire_header;
};
inline constexpr SetupHeaderNames kRing1Setup{"ACL-Rule", "Ring1-Expire"};
inline constexpr SetupHeaderNames kRing2Setup{"ACL-Rule", "Ring2-Expire"};

// The header text of the newest packet at `urc` (HEADERS), or none when
// the repository answers NOT_FOUND. Other failures come back unchanged;
// a reply that is not UTF-8 fails with "invalid UTF-8 in response".
CliResult<std::optional<std::string>> get_setup(CmdContext& context, std::string_view urc);

// Lines split at LF (a CR before it dropped, a last line without LF
// counted); mark lines and lines without ": " skipped; the name is the text
// before the first ": ", the value all after it. No limits, no checks.
HeaderList parse_headers(std::string_view text);

// Failures, in order: "ops must be exactly 3 characters (e.g., 'rwl',
// 'r..', '...')", "invalid ops character '{}' (use r/w/l/d/.)".
CliResult<void> validate_ops(std::string_view ops);
// 20 bytes with ':' eleventh, else "invalid TAI format (expected
// ssssssssss:fffffffff)". The digits are not examined.
CliResult<void> validate_tai(std::string_view tai);

// Drops every rule whose coordinate (the text after the value's first
// blank) equals `coordinate`, then appends "<ops> <coordinate>".
void add_rule(SetupHeaderNames names, HeaderList& list, std::string_view ops,
              std::string_view coordinate);
// Drops every rule whose coordinate equals `coordinate`.
void remove_rule(SetupHeaderNames names, HeaderList& list, std::string_view coordinate);
void clear_rules(SetupHeaderNames names, HeaderList& list);
std::vector<std::string> list_rules(SetupHeaderNames names, const HeaderList& list);
// Drops every expiry entry, then appends one with `tai`.
void set_expire(SetupHeaderNames names, HeaderList& list, std::string_view tai);
void clear_expire(SetupHeaderNames names, HeaderList& list);
// Drops every entry called `name`.
void remove_named(HeaderList& list, std::string_view name);

// The ADD header text: Group, App, Location, the list without the headers
// the repository supplies (Group, App, Location, TAI, Seal-By, Seal-Sig,
// Data-Length) and rules in list order, then the rules sorted stably by
// their coordinate's ACL sort key, then "Seal-By: oldest".
std::string build_setup_pac_headers(SetupHeaderNames names, std::string_view group,
                                    std::string_view app, std::string_view location,
                                    const HeaderList& list);

// ADD of the built headers with empty data; the reply text (the UTF-8
// decoder's message when it is not UTF-8). A refused ADD is the reply's
// client error, unchanged.
CliResult<std::string> store_setup(CmdContext& context, SetupHeaderNames names,
                                   std::string_view group, std::string_view app,
                                   std::string_view location, const HeaderList& list);

// What is printed of an ADD reply: each line beginning "S." (the stored
// Seal's hash) as "<label>  <line>" and LF.
std::string stored_lines(std::string_view reply, std::string_view label);

}  // namespace vusk::cli::admin
