#include "vusk/common/error_report.hpp"

#include <fmt/format.h>

namespace vusk {

std::string format_error_report(const Error& error) {
  const auto chain = error.chain();
  std::string out = "Error: " + chain.front();
  if (chain.size() == 1) return out;
  out += "\n\nCaused by:";
  const bool numbered = chain.size() > 2;
  for (std::size_t i = 1; i < chain.size(); ++i) {
    out += numbered ? fmt::format("\n    {}: {}", i - 1, chain[i]) : "\n    " + chain[i];
  }
  return out;
}

}  // namespace vusk
