#pragma once
// Escaping of trailer-form data, and where a trailer-form packet ends.
//
// The data of a trailer-form packet ends at an LF followed by the stream
// mark and ":". So that data never holds that, every occurrence of the
// escape pattern (stream mark, ":") in the data gets one extra U+22EF in
// front of it. The pattern holds its first byte only once, so occurrences
// never overlap.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "vusk/packet/marks.hpp"

namespace vusk::packet {

// The stream mark followed by ":" (8 bytes).
inline constexpr std::string_view kEscapePattern = "\xE2\x8B\xAF\xF0\x9F\x96\xA7:";
// U+22EF followed by the escape pattern (11 bytes).
inline constexpr std::string_view kEscapedPattern = "\xE2\x8B\xAF\xE2\x8B\xAF\xF0\x9F\x96\xA7:";

// Every escape pattern gains a U+22EF in front; nothing else changes.
std::string escape_stream_mark(std::string_view data);
// Appends escape_stream_mark(data) to `out`.
void append_escaped(std::string_view data, std::string& out);

// Escapes data that arrives in pieces exactly as escape_stream_mark
// escapes it in one piece, however it is cut: it holds back the longest end
// of the data so far (at most seven bytes) that may begin an escape pattern.
class StreamEscaper {
 public:
  // Appends to `out` the escaping of everything that can be released.
  void write(std::string_view data, std::string& out);
  // Appends the held-back bytes unchanged (too short to be a pattern).
  void finish(std::string& out);
  // The number of bytes held back.
  std::size_t held() const { return size_; }

 private:
  char tail_[8] = {};  // a proper prefix of the escape pattern
  std::size_t size_ = 0;
};

// Every escaped pattern becomes the escape pattern, scanning from the
// front; nothing else changes. Undoes escape_stream_mark.
std::string unescape_stream_mark(std::string_view escaped);

// Whether `escaped` holds an escaped pattern, that is whether
// unescape_stream_mark changes it.
bool holds_escaped_pattern(std::string_view escaped);

// The length of the first complete trailer-form packet at the start of
// `buffer` (through the LF of its last closing line), or nothing when the
// buffer does not hold one yet, or does not start with one at all.
std::optional<std::size_t> find_segment_end(std::string_view buffer);

// find_segment_end for a buffer that only grows at its end: it remembers
// how far the search got, so each call looks only at new bytes (plus at
// most one closing line). Gives exactly what find_segment_end gives for the
// same buffer. Call reset() when the buffer's front changes.
class SegmentEndFinder {
 public:
  std::optional<std::size_t> find(std::string_view buffer);
  void reset() { *this = SegmentEndFinder(); }

 private:
  std::size_t pos_ = 0;  // next byte to search for an LF; earlier ones end nothing
  // Set while a matching closing prefix at `line_` waits for the LF that
  // ends its line; the search for it resumes at `lf_from_`.
  std::optional<std::size_t> line_;
  std::size_t lf_from_ = 0;
};

}  // namespace vusk::packet
