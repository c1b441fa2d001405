/*
 * Sizes an ADD request as its header lines, one blank line and the content, and checks that total
 * against kMaxAddRequestData.
 */
#include "vusk/cli/add_fit.hpp"

#include <fmt/format.h>

namespace vusk::cli {

std::size_t add_request_size(std::string_view header_text, std::size_t content_size) {
  // A missing final newline on the header text counts one byte. For example, 30 header bytes with
  // no newline and 100 content bytes give 30+1+1+100 = 132.
  const std::size_t line_end = header_text.ends_with('\n') ? 0 : 1;
  return header_text.size() + line_end + 1 + content_size;
}

bool add_fits(std::string_view header_text, std::size_t content_size) {
  // Compared without adding, so a huge size cannot wrap.
  const std::size_t head = add_request_size(header_text, 0);
  // The head is checked first, so the subtraction cannot underflow.
  return head <= kMaxAddRequestData && content_size <= kMaxAddRequestData - head;
}

CliError add_too_large() {
  return CliError::input(fmt::format(
      "content does not fit one ADD request: its header lines, the blank line and the content "
      "exceed the request data limit of {} bytes; store it as chunks with "
      "'vusk chunk <file> <target>'",
      kMaxAddRequestData));
}

}  // namespace vusk::cli
