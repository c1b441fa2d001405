/*
 * Prepares the process, then runs one program entry with its arguments (the program name left out)
 * over the standard descriptors. The entry's result becomes the exit code, and a failed setup
 * returns 1.
 */
#include <unistd.h>

#include <vector>

#include "vusk/cli/programs.hpp"
#include "vusk/common/process_setup.hpp"

namespace vusk::cli {

int run_program(int argc, char** argv, const ProgramEntry& entry) {
  if (!prepare_process()) return 1;
  // argv[0] is skipped only when it exists, so argc 0 gives an empty argument list.
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  FdReader in(STDIN_FILENO);
  FdWriter out(STDOUT_FILENO);
  FdWriter err(STDERR_FILENO);
  StdIo io{in, out, err, ::isatty(STDIN_FILENO) == 1};
  return entry(args, io);
}

}  // namespace vusk::cli
