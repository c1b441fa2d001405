/*
 * Formats an error chain as "Error: <outermost>", then, when there are causes, "Caused by:" with
 * one indented cause, or several numbered from 0.
 */
#include "vusk/cli/error_report.hpp"

#include <fmt/format.h>

namespace vusk::cli {

std::string format_tool_error_report(const Error& error) {
  const auto chain = error.chain();
  std::string out = "Error: " + chain.front();
  if (chain.size() == 1) return out;
  out += "\n\nCaused by:";
  if (chain.size() == 2) return out + "\n    " + chain[1];
  for (std::size_t i = 1; i < chain.size(); ++i) out += fmt::format("\n{:>5}: {}", i - 1, chain[i]);
  return out;
}

}  // namespace vusk::cli
