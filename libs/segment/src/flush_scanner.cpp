/*
 * Splits a byte stream into data pieces and flush marks at each occurrence of a fixed pattern,
 * across calls. Bytes at the end of one input that could start the pattern are held back and put
 * in front of the next input.
 */
#include "vusk/segment/flush_scanner.hpp"

#include <algorithm>

#include "vusk/common/fail.hpp"

namespace vusk::segment {

Result<FlushScanner> FlushScanner::create(std::string pattern) {
  // With an empty pattern, find would match at run itself, and run would never advance.
  if (pattern.empty()) return fail("flush pattern must not be empty");
  return FlushScanner(std::move(pattern));
}

std::vector<ScanResult> FlushScanner::scan(std::string_view input) {
  std::string buffer(pending_bytes());
  buffer += input;
  pending_ = 0;

  const std::string_view all = buffer;
  const std::size_t m = pattern_.size();
  std::vector<ScanResult> items;
  auto emit_data = [&](std::size_t from, std::size_t to) {
    if (to > from) items.push_back(ScanResult::data(std::string(all.substr(from, to - from))));
  };

  std::size_t run = 0;  // start of the current data run
  for (;;) {
    const std::size_t match = all.find(pattern_, run);
    if (match == std::string_view::npos) break;
    emit_data(run, match);
    items.push_back(ScanResult::flush());
    run = match + m;
  }
  // No full match lies behind `run`; a tail shorter than the pattern that
  // equals its start is held back.
  const std::size_t first_short = std::max(run, all.size() >= m ? all.size() - m + 1 : 0);
  // Pattern END, buffer "abENDcdE": data "ab" and a flush are emitted, run becomes 5, the tail "E"
  // is held with pending_ 1, and "cd" is emitted.
  std::size_t data_end = all.size();
  for (std::size_t p = first_short; p < all.size(); ++p) {
    const std::string_view tail = all.substr(p);
    if (std::string_view(pattern_).substr(0, tail.size()) == tail) {
      pending_ = tail.size();
      data_end = p;
      break;
    }
  }
  emit_data(run, data_end);
  return items;
}

}  // namespace vusk::segment
