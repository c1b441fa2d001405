// The `pktmake` program.

#include "vusk/cli/programs.hpp"
#include "vusk/version_text.hpp"

int main(int argc, char** argv) {
  // The lambda passes the arguments and I/O from run_program on to pktmake_main, with process_env
  // as its environment lookup.
  return vusk::cli::run_program(argc, argv, [](auto args, vusk::cli::StdIo& io) {
    return vusk::cli::pktmake_main(args, io, vusk::cli::process_env, vusk::kVersionText);
  });
}
