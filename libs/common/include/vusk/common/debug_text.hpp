#pragma once
// Outside text shown in a message or log line: between double quotes, with
// double quotes, backslashes and control characters escaped, so a blank,
// an empty text or a line feed stays visible.

#include <string>
#include <string_view>

namespace vusk {

// "\"" + `text` + "\"" with `"` and `\` escaped by a backslash, tab, line
// feed, carriage return and NUL as \t, \n, \r and \0, every other control
// character (U+0001..U+001F, U+007F..U+009F) as \u{<lower-case hex>}.
// Bytes that are not valid UTF-8 show as U+FFFD.
std::string debug_quoted(std::string_view text);

// `items` each debug-quoted, between square brackets, separated by ", ".
template <class Range>
std::string debug_list(const Range& items) {
  std::string out = "[";
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ", ";
    first = false;
    out += debug_quoted(item);
  }
  out += "]";
  return out;
}

}  // namespace vusk
