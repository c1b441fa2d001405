#pragma once
// Header lines: the (name, value) pairs of a header part, and the split of
// any byte string into its header part and its data.

#include <optional>
#include <string_view>

namespace vusk::packet {

// One header line, "name: value". Both are views into the bytes they came
// from (or, as builder input, into the caller's texts).
struct HeaderPair {
  std::string_view name;
  std::string_view value;

  bool operator==(const HeaderPair&) const = default;
};

// Walks header lines front to back. A mark line is a pair named by the
// mark ("🖧") whose value is the hash text.
class Headers {
 public:
  Headers() = default;
  explicit Headers(std::string_view text) : rest_(text) {}

  // The next pair. The walk ends, for good, at an empty line (the blank
  // line that ends a header part), at a last piece without LF, or at a
  // line without ": " (which is then consumed). A line is split at its
  // first ": "; the value may hold more of them.
  std::optional<HeaderPair> next();

  // The text not yet walked.
  std::string_view remaining() const { return rest_; }

 private:
  std::string_view rest_;
  bool done_ = false;
};

// A byte string cut at its first LF pair.
struct HeadersData {
  std::string_view headers;  // through the first LF of the pair
  std::string_view data;     // everything after the pair
};

// Nothing when `bytes` holds no LF pair.
std::optional<HeadersData> try_headers_data(std::string_view bytes);

}  // namespace vusk::packet
