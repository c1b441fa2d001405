// The repository daemon `vuskd`.

#include <string>
#include <vector>

#include "instance/run.hpp"

// Passes every argument, the program name included, to run_with_args and exits with its result.
int main(int argc, char** argv) {
  return vusk::vuskd::instance::run_with_args(std::vector<std::string>(argv, argv + argc));
}
