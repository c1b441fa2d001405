/*
 * Copies argv into strings and returns the service's exit code.
 */
#include <string>
#include <vector>

#include "vusk/untolvd/program.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return vusk::untolvd::run_service_cli(args);
}
