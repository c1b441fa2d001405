/*
 * Builds an Error with the given code from a type-erased fmt format string and its arguments.
 */
#include "vusk/common/fail.hpp"

#include <fmt/format.h>

namespace vusk {

Error format_error(ErrorCode code, fmt::string_view format, fmt::format_args args) {
  return Error(code, fmt::vformat(format, args));
}

}  // namespace vusk
