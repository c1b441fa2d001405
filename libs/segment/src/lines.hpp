#pragma once
// Line splitting shared by the exchange texts.

#include <cstddef>
#include <optional>
#include <string_view>

namespace vusk::segment {

// Hands out the lines of a text: split at LF, a CR right before an LF
// dropped with it. The piece after the last LF is a line unless it is
// empty (a CR at its end stays); the empty text has no lines.
class LineReader {
 public:
  explicit LineReader(std::string_view text) : rest_(text) {}

  std::optional<std::string_view> next() {
    if (rest_.empty()) return std::nullopt;
    const std::size_t lf = rest_.find('\n');
    if (lf == std::string_view::npos) {
      const std::string_view last = rest_;
      rest_ = {};
      return last;
    }
    std::string_view line = rest_.substr(0, lf);
    rest_.remove_prefix(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  }

 private:
  std::string_view rest_;
};

}  // namespace vusk::segment
