// The `pktcheck` program: process set-up, then the program's entry in vusk_cli.

#include <unistd.h>

#include <string>
#include <vector>

#include "vusk/cli/byte_io.hpp"
#include "vusk/cli/programs.hpp"
#include "vusk/common/process_setup.hpp"

int main(int argc, char** argv) {
  if (!vusk::prepare_process()) return 1;
  // Drops argv[0], and copes with an argc of zero.
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  vusk::cli::FdReader in(STDIN_FILENO);
  vusk::cli::FdWriter out(STDOUT_FILENO);
  vusk::cli::FdWriter err(STDERR_FILENO);
  // The last field tells pktcheck_main whether stdin is a terminal.
  vusk::cli::StdIo io{in, out, err, ::isatty(STDIN_FILENO) == 1};
  return vusk::cli::pktcheck_main(args, io, VUSK_VERSION_TEXT);
}
