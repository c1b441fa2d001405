#pragma once
// The Unicode White_Space characters: trimming outside text (settings,
// targets) and splitting header values into words. Bytes that are not
// well-formed UTF-8 (overlong forms included) are never white space.

#include <cstdint>
#include <string_view>
#include <vector>

namespace vusk {

bool is_white_space(std::uint32_t code_point);

// `text` without the White_Space characters at its start and end.
std::string_view trim_white_space(std::string_view text);

// The words of `text` between runs of White_Space characters.
std::vector<std::string_view> split_white_space(std::string_view text);

}  // namespace vusk
