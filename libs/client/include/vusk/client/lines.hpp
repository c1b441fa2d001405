#pragma once
// Reply text held whole and split at LF, and the ADD request payload.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vusk::client {

// Reply data as text. Its lines are the pieces between LF characters, in
// order: text ending in LF yields an empty last piece, empty text one empty
// piece. Callers skip empty pieces where they want only entries.
class Lines {
 public:
  explicit Lines(std::string text) : text_(std::move(text)) {}

  const std::string& text() const { return text_; }
  std::vector<std::string_view> lines() const;

  auto begin() const { return cache().begin(); }
  auto end() const { return cache().end(); }

 private:
  const std::vector<std::string_view>& cache() const;
  std::string text_;
  mutable std::vector<std::string_view> pieces_;
  mutable bool split_ = false;
};

// The data of an ADD request: without data, `header_text` unchanged; with
// data (maybe empty), the header text, an LF when it does not already end
// in one, one more LF (the blank line) and the data.
std::string build_add_args(std::string_view header_text, std::optional<std::string_view> data);

}  // namespace vusk::client
