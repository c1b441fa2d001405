/*
 * Splits text into lines at '\n', caching the result on first use, and builds add arguments by
 * joining header text and optional data with a blank line.
 */
#include "vusk/client/lines.hpp"

namespace vusk::client {

// Views point into text_. A trailing newline yields a final empty line, and empty text yields one
// empty line.
std::vector<std::string_view> Lines::lines() const {
  std::vector<std::string_view> out;
  std::string_view rest(text_);
  for (;;) {
    const auto lf = rest.find('\n');
    if (lf == std::string_view::npos) {
      out.push_back(rest);
      return out;
    }
    out.push_back(rest.substr(0, lf));
    rest.remove_prefix(lf + 1);
  }
}

// The split is computed once, on the first call, and the same vector is returned afterwards.
const std::vector<std::string_view>& Lines::cache() const {
  if (!split_) {
    pieces_ = lines();
    split_ = true;
  }
  return pieces_;
}

// Adds a newline when the headers lack one, then a blank line, then the data. Without data the
// headers are returned unchanged.
std::string build_add_args(std::string_view header_text, std::optional<std::string_view> data) {
  std::string out(header_text);
  if (!data) return out;
  if (!out.ends_with('\n')) out += '\n';
  out += '\n';
  out.append(*data);
  return out;
}

}  // namespace vusk::client
