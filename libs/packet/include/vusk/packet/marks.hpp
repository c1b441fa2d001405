#pragma once
// The marks that open packets and packet lines.

#include <string_view>

namespace vusk::packet {

// U+1F5A7: every packet and every mark line begins with it.
inline constexpr std::string_view kMark = "\xF0\x9F\x96\xA7";
// U+22EF followed by the mark: opens the lines of the trailer form.
inline constexpr std::string_view kStreamMark = "\xE2\x8B\xAF\xF0\x9F\x96\xA7";

static_assert(kMark.size() == 4);
static_assert(kStreamMark.size() == 7);

}  // namespace vusk::packet
