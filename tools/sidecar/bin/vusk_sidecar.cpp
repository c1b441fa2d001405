/*
 * Sets up the process, then hands the arguments and stdout/stderr writers to the sidecar runner,
 * whose result becomes the exit status.
 */
#include <unistd.h>

#include <string>
#include <vector>

#include "vusk/common/byte_io.hpp"
#include "vusk/common/process_setup.hpp"
#include "vusk/sidecar/program.hpp"

int main(int argc, char** argv) {
  if (!vusk::prepare_process()) return 1;
  // Skips the program name; when argc is zero the range starts and ends at argv, so args is empty.
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  vusk::FdWriter out(STDOUT_FILENO);
  vusk::FdWriter err(STDERR_FILENO);
  return vusk::sidecar::run(args, out, err);
}
