#include <fmt/format.h>

#include "vusk/cli/pktcheck.hpp"
#include "vusk/cli/programs.hpp"

namespace vusk::cli {

// The status is defined on the text the user reads: the outermost message
// alone, whoever made it (an option name quoted by the parser and the
// system's own error texts count too), so no error code can stand for it.
int pktcheck_exit_status(const Error& error) {
  const std::string& outermost = error.message();
  for (const std::string_view word : {"mismatch", "Invalid", "parse"}) {
    if (outermost.find(word) != std::string::npos) return 6;
  }
  return 1;
}

int pktcheck_main(std::span<const std::string> args, StdIo& io, std::string_view version_text) {
  auto result = pktcheck::run(args, io, version_text);
  if (result) return 0;
  (void)io.err.write(fmt::format("pktcheck: {}\n", result.error().full()));
  return pktcheck_exit_status(result.error());
}

}  // namespace vusk::cli
