#pragma once
// How operating-system failures are shown: "<system text> (os error <n>)".

#include <string>

namespace vusk {

std::string os_error_text(int code);

}  // namespace vusk
