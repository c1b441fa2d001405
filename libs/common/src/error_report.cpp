#include "vusk/common/error_report.hpp"

#include <fmt/format.h>

namespace vusk {

std::string format_error_report(const Error& error) {
  const auto chain = error.chain();
  std::string out = "Error: " + chain.front();
  if (chain.size() == 1) return out;
  out += "\n\nCaused by:";
  if (chain.size() == 2) return out + "\n    " + chain[1];
  // The number right-aligned in five characters: four blanks in below ten.
  for (std::size_t i = 1; i < chain.size(); ++i) out += fmt::format("\n{:>5}: {}", i - 1, chain[i]);
  return out;
}

}  // namespace vusk
