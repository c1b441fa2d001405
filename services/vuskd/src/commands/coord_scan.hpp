#pragma once
// Scans of a listing address for its newest or oldest entry, as the
// Internal identity. Each listing entry (trailing "/" removed) is appended
// to the address text, fetched, and ranked by (its packet's TAI text, the
// entry text), bytewise; an entry whose fetch fails or whose packet has no
// TAI is skipped. Among equal pairs the first in listing order stays.
// Errors of parsing the address, of the listing or of parsing an entry's
// address are returned as they are.

#include <optional>
#include <string>
#include <string_view>

#include "vusk/common/result.hpp"
#include "vusk/vuskd/repository/repository.hpp"

namespace vusk::vuskd::commands {

Result<std::optional<std::string>> find_latest_at_coordinate(repository::Repository& repo,
                                                             std::string_view address);
Result<std::optional<std::string>> find_oldest_at_coordinate(repository::Repository& repo,
                                                             std::string_view address);

}  // namespace vusk::vuskd::commands
