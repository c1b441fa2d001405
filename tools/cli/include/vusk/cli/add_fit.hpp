#pragma once
// Whether content goes to a repository as one ADD. The daemon takes at
// most a Blob's data limit in every request but STORE, and an ADD's data
// is its header lines, a blank line and the content, so content near
// 32 MiB must go as chunks and a manifest instead.

#include <cstddef>
#include <string_view>

#include "vusk/cli/cli_error.hpp"
#include "vusk/packet/limits.hpp"

namespace vusk::cli {

inline constexpr std::size_t kMaxAddRequestData = packet::kMaxData;

// The data length of the ADD that carries `header_text` and `content_size`
// bytes (the header text ends in LF, added when missing, then the blank line).
std::size_t add_request_size(std::string_view header_text, std::size_t content_size);
bool add_fits(std::string_view header_text, std::size_t content_size);

// The one refusal of content that does not fit one ADD (an invalid-input
// error).
CliError add_too_large();

}  // namespace vusk::cli
