#pragma once
// Trimming outside text at the Unicode White_Space characters, as settings
// and targets are trimmed.

#include <string_view>

namespace vusk {

// `text` without the White_Space characters at its start and end. A byte
// that does not begin well-formed UTF-8 counts as a character that is not
// white space.
std::string_view trim_white_space(std::string_view text);

}  // namespace vusk
