#pragma once
// FlushScanner: finds a byte pattern in a stream that arrives in pieces,
// even when an occurrence is split across pieces. Each occurrence becomes a
// flush item and its bytes appear in no data item. Matches are found
// leftmost first and never overlap.
//
// Bytes at the end of an input that equal the start of the pattern are held
// back until the next input shows whether the pattern completes; if it
// does not, they come out as data, in their place. Whatever is still held
// back when the stream ends is stream data (pending_bytes).

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "vusk/common/result.hpp"

namespace vusk::segment {

struct ScanResult {
  enum class Kind {
    Data,   // a run of stream bytes, never empty
    Flush,  // one occurrence of the pattern
  };

  Kind kind = Kind::Data;
  std::string bytes;  // Data only

  static ScanResult data(std::string bytes) { return {Kind::Data, std::move(bytes)}; }
  static ScanResult flush() { return {Kind::Flush, {}}; }

  bool operator==(const ScanResult&) const = default;
};

class FlushScanner {
 public:
  // Fails with "flush pattern must not be empty".
  static Result<FlushScanner> create(std::string pattern);

  // The items of `input`, in stream order, after whatever was held back.
  std::vector<ScanResult> scan(std::string_view input);

  // The bytes held back: the first pending() bytes of the pattern.
  std::size_t pending() const { return pending_; }
  std::string_view pending_bytes() const { return std::string_view(pattern_).substr(0, pending_); }
  // Forgets the bytes held back (after the caller has taken them as data).
  void clear_pending() { pending_ = 0; }

  std::string_view pattern() const { return pattern_; }

 private:
  explicit FlushScanner(std::string pattern) : pattern_(std::move(pattern)) {}

  std::string pattern_;
  std::size_t pending_ = 0;  // below the pattern's length
};

}  // namespace vusk::segment
