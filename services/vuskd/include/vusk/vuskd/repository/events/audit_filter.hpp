#pragma once
// Which audit lines an AUDIT subscriber's filter selects (the line without
// its line end):
//   "ALL" exactly: lines beginning "|🖧GET", "|🖧STORE", "|🖧WATCH",
//     "|🖧DETACH" or "|🖧AUDIT" (never LIST or TIPS lines);
//   any other text: split at every ",", each item trimmed of white space;
//     a line beginning "|" followed by any item. An empty item (an empty
//     filter, a trailing ",") selects every line.

#include <string_view>

namespace vusk::vuskd::repository::events {

bool audit_filter_selects(std::string_view filter, std::string_view line);

}  // namespace vusk::vuskd::repository::events
