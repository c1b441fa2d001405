/*
 * Walks "name: value" lines one at a time and stops for good at an empty line, at a line without
 * LF or at a line without ": ". try_headers_data splits bytes at the first blank line.
 */
#include "vusk/packet/headers.hpp"

namespace vusk::packet {

std::optional<HeaderPair> Headers::next() {
  if (done_) return std::nullopt;
  const std::size_t end = rest_.find('\n');
  if (rest_.empty() || end == std::string_view::npos || end == 0) {
    done_ = true;
    return std::nullopt;
  }
  const std::string_view line = rest_.substr(0, end);
  rest_.remove_prefix(end + 1);
  const std::size_t separator = line.find(": ");
  if (separator == std::string_view::npos) {
    done_ = true;
    return std::nullopt;
  }
  return HeaderPair{line.substr(0, separator), line.substr(separator + 2)};
}

std::optional<HeadersData> try_headers_data(std::string_view bytes) {
  const std::size_t pair = bytes.find("\n\n");
  if (pair == std::string_view::npos) return std::nullopt;
  // The head keeps its last LF, and the data starts after both LFs.
  return HeadersData{bytes.substr(0, pair + 1), bytes.substr(pair + 2)};
}

}  // namespace vusk::packet
