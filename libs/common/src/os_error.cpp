/*
 * Formats an OS error number as its system message followed by "(os error N)".
 */
#include "vusk/common/os_error.hpp"

#include <system_error>

#include <fmt/format.h>

namespace vusk {

std::string os_error_text(int code) {
  return fmt::format("{} (os error {})", std::system_category().message(code), code);
}

}  // namespace vusk
