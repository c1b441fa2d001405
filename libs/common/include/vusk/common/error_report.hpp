#pragma once
// The error report that programs print before they exit on an error:
//
//   Error: <outermost message>
//
//   Caused by:
//       <cause>                 (one cause)
//       0: <cause>              (several, numbered from the outermost, the
//       1: <root cause>          number right-aligned in five characters)

#include <string>

#include "vusk/common/error.hpp"

namespace vusk {

std::string format_error_report(const Error& error);

}  // namespace vusk
