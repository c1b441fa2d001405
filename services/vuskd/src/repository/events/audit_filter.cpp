/*
 * Decides whether an audit line reaches a subscriber by matching the command word after the line's
 * leading '|' against the subscriber's filter.
 */
#include "vusk/vuskd/repository/events/audit_filter.hpp"

#include <array>

#include "vusk/common/white_space.hpp"
#include "vusk/common/wire_words.hpp"

namespace vusk::vuskd::repository::events {

namespace {

// The command words whose lines "ALL" selects; LIST and TIPS lines are
// left out on purpose.
constexpr std::array<std::string_view, 5> kAllWords = {
    wire::command::kGet, wire::command::kStore, wire::command::kWatch, wire::command::kDetach,
    wire::command::kAudit};

bool begins_with_bar_then(std::string_view line, std::string_view item) {
  return line.starts_with('|') && line.substr(1).starts_with(item);
}

}  // namespace

bool audit_filter_selects(std::string_view filter, std::string_view line) {
  if (filter == "ALL") {
    for (std::string_view word : kAllWords) {
      if (begins_with_bar_then(line, word)) return true;
    }
    return false;
  }
  std::string_view rest = filter;
  for (;;) {
    const std::size_t comma = rest.find(',');
    // Each comma-separated item is trimmed and tried as a prefix after the '|'. With the filter
    // "GET, STORE", the line "|STORE x" fails on GET, then matches STORE. An item that trims to
    // nothing selects any line that begins with '|'.
    if (begins_with_bar_then(line, trim_white_space(rest.substr(0, comma)))) return true;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

}  // namespace vusk::vuskd::repository::events
