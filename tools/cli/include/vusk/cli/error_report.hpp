#pragma once
// The error report of the offline tools, which differs from the daemon's
// (vusk/common/error_report.hpp) only in how several causes are numbered:
//
//   Error: <outermost message>
//
//   Caused by:
//       <cause>                 (one cause, four blanks in)
//       0: <cause>              (several: the number right-aligned in five
//      10: <cause>               characters, then ": ")

#include <string>

#include "vusk/common/error.hpp"

namespace vusk::cli {

// The report, without a final line end.
std::string format_tool_error_report(const Error& error);

}  // namespace vusk::cli
