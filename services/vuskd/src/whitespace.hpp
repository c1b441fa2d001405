#pragma once
// Splitting header values into words at runs of white space (the Unicode
// White_Space characters), as member and setup headers are written.

#include <string_view>
#include <vector>

namespace vusk::vuskd {

std::vector<std::string_view> split_whitespace(std::string_view text);

// The text without the white space at its start and end.
std::string_view trim_whitespace(std::string_view text);

}  // namespace vusk::vuskd
